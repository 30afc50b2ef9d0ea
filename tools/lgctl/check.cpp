/*
 * Runs one timed health check of the device through the C interface and reports it as a monitoring
 * plugin's status line or as a single JSON object. run_check creates the device handle, then runs
 * the working key, the identification and, for generation 2, the time stamp in that order,
 * stopping at the first failure. The `failed` lambda and the success branch both fill one Report,
 * and that Report alone decides the status word, the line and the object. check_thresholds is
 * meant to run before run_check, and check_usage_error reports input that cannot be checked.
 */
#include "check.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include <lgdriver/lgdriver_c.h>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "lgdriver/capi/metrics_text.h"

namespace lg::ctl {
namespace {

using nlohmann::json;

// Indexed by the kCheck* codes 0 to 3, so this order must match those constants.
const char* const kStatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// Milliseconds to the nearest, and seconds with three decimals, without printf's locale.
std::string milliseconds(long long us) {
    // Adds half a millisecond before dividing, so 12499 us gives "12" and 12500 us gives "13".
    return std::to_string((us + 500) / 1000);
}
std::string seconds(long long us) {
    // Rounds to whole milliseconds first, then splits them and pads the fraction to three digits,
    // so 12345 us becomes 12 ms and prints as "0.012".
    const long long ms = (us + 500) / 1000;
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    return std::to_string(ms / 1000) + "." + frac;
}

std::string hex_of(const std::uint8_t* data, std::size_t n) {
    return compact_hex(Bytes(data, data + n));
}

void emit(std::ostream& out, const json& j) {
    // Writes the object compactly on one line, and invalid UTF-8 in a device's text is replaced
    // instead of making dump throw.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// Lets the unique_ptr in run_check hand the handle to lg_device_free on every return path.
struct DeviceFree {
    void operator()(lg_device* dev) const { lg_device_free(dev); }
};

// What the check found, for the line and the object.
struct Report {
    int status = kCheckOk;
    std::string outcome = "ok";
    long long us = 0;
    std::string text;  // the line between "LG STATUS - " and the performance data
    json fields = json::object();
    // Stays null unless a step failed; the is_object test before the merge relies on that.
    json failure;  // the failed step's detail, merged into the object
};

}  // namespace

std::string check_thresholds(const CheckOptions& options) {
    // Equal thresholds pass; a warning above the critical one is refused because any time over it
    // would already be CRITICAL, so WARNING could never occur.
    if (options.warning_ms > options.critical_ms)
        return "--warning (" + std::to_string(options.warning_ms) + " ms) is above --critical (" +
               std::to_string(options.critical_ms) + " ms)";
    if (options.port.empty()) return "the port is empty";
    return "";
}

int check_usage_error(std::ostream& out, const std::string& text, bool json_output) {
    const std::string line = std::string("LG UNKNOWN - ") + text;
    if (json_output) {
        json j;
        j["command"] = "check";
        j["status"] = kStatusNames[kCheckUnknown];
        j["exit_code"] = kCheckUnknown;
        j["outcome"] = "usage_error";
        j["error_text"] = text;
        j["plugin_output"] = line;
        emit(out, j);
    } else {
        out << line << std::endl;
    }
    return kCheckUnknown;
}

int run_check(std::ostream& out, const CheckOptions& options) {
    std::unique_ptr<lg_device, DeviceFree> dev(
        lg_device_new(options.port.c_str(), options.generation));
    // A missing handle is reported as UNKNOWN, the way a usage error is, before any exchange takes
    // place.
    if (!dev) return check_usage_error(out, "no handle for the port " + options.port, options.json);
    // Set before the first exchange, so that all three exchanges share the same port handling.
    lg_set_keep_open(dev.get(), options.keep_open ? 1 : 0);

    Report report;
    using Clock = std::chrono::steady_clock;
    // The clock starts before the first request, so the duration covers every exchange up to the
    // last answer or up to the failure.
    const Clock::time_point start = Clock::now();
    const auto elapsed_us = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    };
    // The step's failure in the failure kind's words, with the system's reason or the device's
    // result code where there is one.
    const auto failed = [&](const char* step, lg_status status) {
        report.us = elapsed_us();
        lg_outcome o{};
        lg_last_outcome(dev.get(), &o);
        const lg_failure kind = lg_last_failure(dev.get());
        std::string why = lg_failure_text(kind);
        // The failure kind's text comes first; the device's error text is the fallback, and the
        // bare status number is used only when both are empty.
        if (why.empty())
            why = *o.error_text != '\0' ? o.error_text : "status " + std::to_string(status);
        if (*o.os_error_text != '\0') why += ": " + std::string(o.os_error_text);
        // Only LG_REFUSED means the device answered with a result code worth showing; every other
        // failure is reported as no_answer.
        const bool answered = status == LG_REFUSED;
        const char* result_text = lg_result_text(o.result_code, options.generation);
        if (answered) why += ": " + word_hex(o.result_code) + " " + result_text;
        report.status = kCheckCritical;
        report.outcome = answered ? "refused" : "no_answer";
        report.text = std::string(step) + " failed on " + options.port + ": " + why;
        json& f = report.failure;
        f["step"] = step;
        f["failure"] = lg::detail::failure_reason(kind);
        f["failure_text"] = lg_failure_text(kind);
        // A delivery value past LG_ANSWERED is shown under the table's first name instead of
        // indexing past the end of the table.
        f["delivery"] = lg::detail::kDeliveryNames[o.delivery <= LG_ANSWERED ? o.delivery : 0];
        f["result_code"] = o.result_code;
        f["result_code_hex"] = word_hex(o.result_code);
        f["result_text"] = answered ? result_text : "";
        f["error_text"] = o.error_text;
        f["os_error_text"] = o.os_error_text;
        f["answer_received"] = o.answer_received != 0;
    };

    std::uint8_t kcv[LG_KCV_SIZE] = {};
    lg_identity id{};
    std::uint8_t stamp[LG_TIMESTAMP_SIZE] = {};
    // The else-if chain stops at the first exchange that fails, and `status` keeps that call's
    // code for `failed`.
    lg_status status = lg_init_working_key(dev.get(), kcv);
    if (status != LG_OK) {
        failed("working key", status);
    } else if ((status = lg_identify(dev.get(), &id)) != LG_OK) {
        failed("identification", status);
    } else if (options.generation == 2 && (status = lg_timestamp(dev.get(), stamp)) != LG_OK) {
        failed("time stamp", status);
    } else {
        report.us = elapsed_us();
        const std::string identifier = hex_of(id.identifier, sizeof(id.identifier));
        report.text = identifier + " firmware " + id.firmware_text + " on " + options.port + ", " +
                      milliseconds(report.us) + " ms";
        // The comparison is done in microseconds and is strict: with a warning of 200, 200400 us
        // counts as WARNING even though it prints as 200 ms.
        if (report.us > options.critical_ms * 1000) {
            report.status = kCheckCritical;
            report.text += " (slower than " + std::to_string(options.critical_ms) + " ms)";
        } else if (report.us > options.warning_ms * 1000) {
            report.status = kCheckWarning;
            report.text += " (slower than " + std::to_string(options.warning_ms) + " ms)";
        }
        json& f = report.fields;
        f["generation"] = id.generation;
        f["identifier"] = identifier;
        f["firmware"] = id.firmware_text;
        f["loader"] = id.loader;
        // The state, sam_id and time stamp are added only when the identification itself reports
        // generation 2.
        if (id.generation == 2) {
            f["state"] = id.state;
            f["sam_id"] = hex_of(id.sam_id, sizeof(id.sam_id));
            f["timestamp"] = hex_of(stamp, sizeof(stamp));
        }
        f["kcv"] = hex_of(kcv, sizeof(kcv));
    }

    // Performance data as the convention has it: value and unit; warning; critical; minimum.
    const std::string line = std::string("LG ") + kStatusNames[report.status] + " - " +
                             report.text + " | time=" + seconds(report.us) + "s;" +
                             seconds(options.warning_ms * 1000) + ";" +
                             seconds(options.critical_ms * 1000) + ";0";
    if (options.json) {
        json j;
        j["command"] = "check";
        j["status"] = kStatusNames[report.status];
        j["exit_code"] = report.status;
        j["outcome"] = report.outcome;
        j["port"] = options.port;
        // Kept fractional, unlike the rounded milliseconds in the line.
        j["duration_ms"] = static_cast<double>(report.us) / 1000.0;
        j["warning_ms"] = options.warning_ms;
        j["critical_ms"] = options.critical_ms;
        j["plugin_output"] = line;
        // update copies the failure's keys into the object, including step, failure and
        // result_code.
        if (report.failure.is_object()) j.update(report.failure);
        j["fields"] = report.fields;
        emit(out, j);
    } else {
        out << line << std::endl;
    }
    return report.status;
}

}  // namespace lg::ctl
