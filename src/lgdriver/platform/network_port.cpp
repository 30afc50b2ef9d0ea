/*
 * Open network lines live on the heap behind a negative handle: open_network_port parses the name,
 * connects, builds and starts a NetLine and encodes its address as the handle, which network_line
 * decodes again and close_network_port frees. Failures are recorded per owning object in one
 * process-wide table guarded by a mutex, with an atomic count that lets lookups and removals skip
 * the lock while the table is empty. A text is handed back only while the caller's reason code
 * still equals the code recorded with it.
 */
#include "lgdriver/platform/network_port.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "lgdriver/net/net_line.h"
#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/net_socket.h"
#include "lgdriver/platform/serialPort_c.h"

namespace lg::detail {

namespace {

// The encoding drops this many low bits of the address, so they must be zero, which the alignment
// check below guarantees.
constexpr unsigned kAlignmentBits = 3;
static_assert(alignof(NetLine) >= (1u << kAlignmentBits), "the handle drops the low bits");

struct Failures {
    std::mutex mutex;
    std::unordered_map<const void*, std::pair<int, std::string>> texts;
    // Mirrors texts.size() after every change under the lock, so readers can test for an empty
    // table without taking it.
    std::atomic<std::size_t> count{0};
};

// Never destroyed: a host's static command object may be destroyed after this file's statics.
Failures& failures() {
    static Failures* table = new Failures;
    return *table;
}

}  // namespace

bool is_network_handle(std::intptr_t handle) {
    return handle < -1;
}

NetLine* network_line(std::intptr_t handle) {
    if (!is_network_handle(handle)) return nullptr;
    // Undoes handle_of: for a line at 0x1000, the handle is -514, -2 - (-514) gives 512, and 512
    // << 3 gives 0x1000 again.
    const auto shifted = static_cast<std::uintptr_t>(-2 - handle);
    return reinterpret_cast<NetLine*>(shifted << kAlignmentBits);
}

namespace {
// Any address maps below -1, even address 0 maps to -2, so the result never collides with -1 or a
// non-negative OS handle.
std::intptr_t handle_of(NetLine* line) {
    const auto address = reinterpret_cast<std::uintptr_t>(line);
    return -2 - static_cast<std::intptr_t>(address >> kAlignmentBits);
}
}  // namespace

std::intptr_t open_network_port(const void* owner, const char* name, int speed, int& error) {
    PortUrl url;
    std::string why;
    if (!parse_port_url(name, url, &why)) {
        error = net_condition_code(NetCondition::invalid);
        remember_failure(owner, error, why);
        return -1;
    }
    char identity[kUrlIdentityCapacity];
    // An identity too long for the buffer leaves an empty prefix in the failure text instead of
    // failing the open.
    if (!url_identity(url, identity, sizeof(identity))) identity[0] = '\0';
    char reason[256];
    std::unique_ptr<Transport> transport =
        tcp_connect(url, kConnectTimeoutMs, error, reason, sizeof(reason));
    if (!transport) {
        remember_failure(owner, error, std::string(identity) + ": " + reason);
        return -1;
    }
    NetLine* line =
        new (std::nothrow) NetLine(url, std::move(transport), static_cast<std::uint32_t>(speed));
    if (line == nullptr) {
        error = net_condition_code(NetCondition::no_memory);
        remember_failure(owner, error, std::string(identity) + ": no memory for the line");
        return -1;
    }
    if (!line->start()) {
        // The reason and text are taken from the line before it is deleted.
        error = network_failure(owner, *line);
        delete line;
        return -1;
    }
    return handle_of(line);
}

// Expects a handle from open_network_port that is still open; the line is closed before its memory
// is freed.
void close_network_port(std::intptr_t handle) {
    NetLine* line = network_line(handle);
    line->close();
    delete line;
}

int network_failure(const void* owner, const NetLine& line) {
    remember_failure(owner, line.error(), line.error_text());
    return line.error();
}

void remember_failure(const void* owner, int code, const std::string& text) {
    Failures& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    try {
        // Replaces any earlier failure of the same owner, so only the latest one is kept.
        f.texts[owner] = {code, text};
    } catch (...) {
        // No memory for the text: lastErrorText() gives the system's words for the code alone.
        f.texts.erase(owner);
    }
    f.count = f.texts.size();
}

bool remembered_failure(const void* owner, int code, std::string& text) {
    Failures& f = failures();
    // Lock-free fast path for the common case of no failure recorded anywhere.
    if (f.count.load() == 0) return false;
    std::lock_guard<std::mutex> lock(f.mutex);
    const auto it = f.texts.find(owner);
    // A text recorded for an older failure is not reported once the owner's code has changed.
    if (it == f.texts.end() || it->second.first != code) return false;
    text = it->second.second;
    return true;
}

void forget_failure(const void* owner) {
    Failures& f = failures();
    // Every command object's open and destruction comes here: no lock while the table is empty.
    if (f.count.load() == 0) return;
    std::lock_guard<std::mutex> lock(f.mutex);
    f.texts.erase(owner);
    f.count = f.texts.size();
}

bool replay_open_failure(const void* owner, const char* port, int& error) {
    std::string text;
    if (port == nullptr || !replay_failed_open(port, error, text)) return false;
    // Only network names with a non-empty text get a table entry.
    if (is_network_name(port) && !text.empty()) remember_failure(owner, error, text);
    return true;
}

}  // namespace lg::detail
