/*
 * Appends each ExchangeRecord as one compact JSON line with its keys in a fixed order, flushing
 * after every record.
 */
#include "ExchangeLog.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace lg::sim {

bool ExchangeLog::open(const std::string& path, std::string& err) {
    out_.open(path, std::ios::out | std::ios::app);
    if (!out_) {
        err = "cannot open log " + path;
        return false;
    }
    return true;
}

void ExchangeLog::write(const ExchangeRecord& r) {
    // Before a successful open, or after a failed one, records are dropped silently.
    if (!out_.is_open()) return;
    nlohmann::ordered_json j;
    j["n"] = r.n;
    // The time is rounded to milliseconds: 1.23456 s is logged as 1.235.
    j["time"] = std::round(r.time * 1000.0) / 1000.0;
    j["command"] = r.command;
    j["request"] = r.request;
    // malformed, material_kcv and line are left out when empty, while fault, result, response and
    // host are always present and set to null when absent.
    if (!r.malformed.empty()) j["malformed"] = r.malformed;
    j["fault"] =
        r.fault.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.fault);
    j["accept"] = r.accept;
    j["result"] = r.result ? nlohmann::ordered_json(*r.result) : nlohmann::ordered_json(nullptr);
    j["response"] =
        r.response ? nlohmann::ordered_json(*r.response) : nlohmann::ordered_json(nullptr);
    j["host"] = r.host ? nlohmann::ordered_json(*r.host) : nlohmann::ordered_json(nullptr);
    j["kcv_before"] = r.kcv_before;
    j["kcv_after"] = r.kcv_after;
    if (!r.material_kcv.empty()) j["material_kcv"] = r.material_kcv;
    if (!r.line.empty()) j["line"] = r.line;
    out_ << j.dump() << '\n' << std::flush;
}

}  // namespace lg::sim
