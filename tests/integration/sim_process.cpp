// What the two ways of running lgsim share: its log and its standard error are files.
#include "sim_process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace lg::test {

std::vector<nlohmann::json> SimProcess::read_from(std::size_t& offset) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(local(linux_dir_ + "/log.jsonl"), std::ios::binary);
    if (!in) return entries;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    // Only complete lines: lgsim may be in the middle of writing the last one.
    while (std::getline(in, line)) {
        if (in.eof()) break;
        offset += line.size() + 1;
        entries.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return entries;
}

std::vector<nlohmann::json> SimProcess::new_entries() {
    return read_from(offset_);
}

std::vector<nlohmann::json> SimProcess::all_entries() {
    std::size_t offset = 0;
    return read_from(offset);
}

bool SimProcess::wait_entries(std::size_t count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (all_entries().size() >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string SimProcess::stderr_text() const {
    std::ifstream in(local(linux_dir_ + "/stderr"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace lg::test
