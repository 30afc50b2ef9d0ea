// The payload of a request (the input fields end to end) and the split of an answer into the
// output fields, plus the local time helpers of Command.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lgdriver/campos/time_text.h"
#include "lgdriver/command/Command.h"

void Command::loadCamposIn() {
    payloadLen = 0;
    for (Campo* field : camposIn) {
        const int n = std::min(field->getSize(), static_cast<int>(sizeof(payload)) - payloadLen);
        if (n <= 0) continue;
        std::memcpy(payload + payloadLen, field->getValue(), static_cast<size_t>(n));
        payloadLen += n;
    }
}

bool Command::ParseResponse() {
    // Each field takes its size in bytes from the answer. A field the answer does not (fully)
    // cover gets zeros for the missing bytes rather than stale bytes of an earlier answer.
    const int available = std::clamp(DataRespLen, 0, LG_BUFFER_SIZE);
    unsigned char chunk[kCampoCapacity];
    int offset = 0;
    bool complete = true;
    for (Campo* field : camposOut) {
        const int n = std::clamp(field->getSize(), 0, kCampoCapacity);
        const int have = std::clamp(available - offset, 0, n);
        std::memcpy(chunk, respData + std::min(offset, LG_BUFFER_SIZE), static_cast<size_t>(have));
        std::memset(chunk + have, 0, static_cast<size_t>(n - have));
        field->setValue(chunk);
        if (have < n) complete = false;
        offset += n;
    }
    return complete;
}

namespace {

// Local time through the C runtime; false when the conversion fails.
bool local_now(std::tm& out) {
    const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
    return localtime_s(&out, &now) == 0;
#else
    return localtime_r(&now, &out) != nullptr;
#endif
}

}  // namespace

void Command::loadTimeStamp() {
    std::tm t{};
    if (!local_now(t)) {
        std::memset(timeStamp, 0, sizeof(timeStamp));
        return;
    }
    lg::detail::fill_time_stamp(t, timeStamp);
}

namespace lg::detail {

void fill_time_stamp(const std::tm& t, unsigned char out[6]) {
    out[0] = static_cast<unsigned char>(t.tm_mday);
    out[1] = static_cast<unsigned char>(t.tm_mon + 1);
    out[2] = static_cast<unsigned char>((t.tm_year - 100) & 0xFF);
    out[3] = static_cast<unsigned char>(t.tm_hour);
    out[4] = static_cast<unsigned char>(t.tm_min);
    out[5] = static_cast<unsigned char>(t.tm_sec);
}

// Year, month, day, hour, minute, second, each at least two digits. The buffer holds any year
// an int can carry, so a year outside 2000..2099 widens the text instead of overflowing.
std::string format_str_time(const std::tm& t) {
    char buf[80];
    const int n = std::snprintf(buf, sizeof(buf), "%.2d%.2d%.2d%.2d%.2d%.2d", t.tm_year - 100,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace lg::detail

std::string Command::getStrTime() {
    std::tm t{};
    if (!local_now(t)) return std::string();
    return lg::detail::format_str_time(t);
}
