// Every port's counters in the Prometheus text format that textfile collectors (node_exporter,
// windows_exporter) read: HELP and TYPE lines, then the samples of each family. The library's
// metrics file and `lgctl trace --prom` (which fills the same records from a trace file) both
// write this text, so that a fleet's dashboards and alerts read one set of names whichever wrote
// it. Header-only and over the public lg_statistics records and C functions alone, since lgctl
// sees nothing of the library but its exported interface.
//
// Label values are escaped as the format wants (\\, \", \n) and made valid UTF-8 (a stray byte
// becomes U+FFFD): a single invalid label value makes a collector drop the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lgdriver/lgdriver_c.h"

namespace lg::detail {

// The `reason` label of lgdriver_last_failure_timestamp_seconds: one stable name per
// ::lg_failure, in the order of the enum ("none" for an unknown value).
inline constexpr const char* kFailureReasons[] = {
    "none",
    "port_not_opened",
    "request_too_long",
    "flush_failed",
    "send_failed",
    "no_acceptance",
    "bad_acceptance",
    "nak",
    "answer_timeout",
    "short_answer",
    "malformed_answer",
    "check_value",
    "connection_lost",
    "device_refused",
    "firmware",
};
inline constexpr std::size_t kFailureReasonCount = sizeof(kFailureReasons) / sizeof(const char*);

inline const char* failure_reason(std::int32_t failure) {
    return failure >= 0 && static_cast<std::size_t>(failure) < kFailureReasonCount
               ? kFailureReasons[failure]
               : kFailureReasons[0];
}

// The `delivery` label of lgdriver_exchanges_total: ::lg_delivery's values by name.
inline constexpr const char* kDeliveryNames[] = {"not_sent", "rejected", "unconfirmed", "accepted",
                                                 "answered"};

// The ::lg_statistics duration bucket of an exchange that took `seconds`.
inline std::size_t duration_bucket(double seconds) {
    std::size_t bucket = 0;
    while (bucket + 1 < LG_DURATION_BUCKETS && seconds > lg_duration_bound(bucket)) ++bucket;
    return bucket;
}

namespace metrics_text_parts {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
inline std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

inline void label_value(std::string& out, const std::string& value) {
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            const std::size_t n = utf8_sequence(value, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD in place of the stray byte
                ++i;
            } else {
                out.append(value, i, n);
                i += n;
            }
            continue;
        }
        ++i;
    }
}

inline void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `name{port="...",label="value"} ` ready for the value; label nullptr for the port alone.
inline void series(std::string& out, const char* name, const std::string& port, const char* label,
                   const char* value_of_label) {
    out += name;
    out += "{port=\"";
    label_value(out, port);
    out += '"';
    if (label != nullptr) {
        out += ',';
        out += label;
        out += "=\"";
        out += value_of_label;
        out += '"';
    }
    out += "} ";
}

// Counts exactly; seconds to the microsecond, Unix times to the millisecond (`decimals`). Never
// through printf: a host that set a locale with a decimal comma (es_ES) would get "1,5", which
// no collector reads. Nor through std::to_chars of a double, which the C++ library of the
// portable build (GCC 10) lacks: the digits come from integers.
inline void count(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
    out += '\n';
}
inline void fixed(std::string& out, double v, int decimals, bool trim) {
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    if (!(v == v)) v = 0;  // NaN: never made by the library
    const bool negative = v < 0;
    const double magnitude = (negative ? -v : v) * static_cast<double>(scale);
    // Beyond 2^63 the counters of a process do not go; saturate rather than overflow.
    const std::uint64_t scaled = magnitude >= 9.2e18 ? static_cast<std::uint64_t>(9.2e18)
                                                     : static_cast<std::uint64_t>(magnitude + 0.5);
    if (negative && scaled != 0) out += '-';
    out += std::to_string(scaled / scale);
    if (decimals == 0) return;
    std::string fraction = std::to_string(scaled % scale);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    if (trim) {
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (fraction.empty()) return;
    }
    out += '.';
    out += fraction;
}
inline void real(std::string& out, double v, int decimals) {
    fixed(out, v, decimals, false);
    out += '\n';
}
// A bucket's bound as short as it reads back exactly: 0.002, 0.1, 1, 5.
inline std::string bound(double v) {
    std::string out;
    fixed(out, v, 6, true);
    return out;
}

}  // namespace metrics_text_parts

// The whole text for these ports, in their order: each family's HELP and TYPE once, then its
// samples for every port. The `port` of a record is taken up to its NUL.
inline std::string prometheus_text(const std::vector<lg_statistics>& ports) {
    using namespace metrics_text_parts;
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const lg_statistics& s : ports) {
        std::size_t n = 0;
        while (n < sizeof(s.port) && s.port[n] != '\0') ++n;
        names.emplace_back(s.port, n);
    }
    std::string out;
    out.reserve(512 + ports.size() * 3072);

    header(out, "lgdriver_exchanges_total", "counter",
           "Requests to the device (the library's own working-key fetches included), by how far "
           "each got: not_sent, rejected (NAK), unconfirmed (no acceptance), accepted (ACK, no "
           "valid answer), answered.");
    for (std::size_t p = 0; p < ports.size(); ++p)
        for (int d = 0; d < 5; ++d) {
            series(out, "lgdriver_exchanges_total", names[p], "delivery", kDeliveryNames[d]);
            count(out, ports[p].requests[d]);
        }
    header(out, "lgdriver_answers_total", "counter",
           "Valid answers of the device, by result code: 9000 or another.");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        series(out, "lgdriver_answers_total", names[p], "result", "9000");
        count(out, ports[p].answers_ok);
        series(out, "lgdriver_answers_total", names[p], "result", "other");
        count(out, ports[p].answers_refused);
    }
    header(out, "lgdriver_key_fetches_total", "counter",
           "Working-key requests, whatever became of them.");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        series(out, "lgdriver_key_fetches_total", names[p], nullptr, nullptr);
        count(out, ports[p].key_fetches);
    }
    header(out, "lgdriver_sent_bytes_total", "counter", "Bytes written to the line.");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        series(out, "lgdriver_sent_bytes_total", names[p], nullptr, nullptr);
        count(out, ports[p].bytes_sent);
    }
    header(out, "lgdriver_received_bytes_total", "counter", "Bytes read from the line.");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        series(out, "lgdriver_received_bytes_total", names[p], nullptr, nullptr);
        count(out, ports[p].bytes_received);
    }
    header(out, "lgdriver_exchange_duration_seconds", "histogram",
           "Duration of the exchanges that reached the line, from the port's opening to the end.");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < LG_DURATION_BUCKETS; ++b) {
            cumulative += ports[p].durations[b];
            const std::string le =
                b + 1 < LG_DURATION_BUCKETS ? bound(lg_duration_bound(b)) : "+Inf";
            series(out, "lgdriver_exchange_duration_seconds_bucket", names[p], "le", le.c_str());
            count(out, cumulative);
        }
        series(out, "lgdriver_exchange_duration_seconds_sum", names[p], nullptr, nullptr);
        real(out, ports[p].duration_seconds, 6);
        series(out, "lgdriver_exchange_duration_seconds_count", names[p], nullptr, nullptr);
        count(out, cumulative);
    }
    header(out, "lgdriver_last_answer_timestamp_seconds", "gauge",
           "When the device last gave a valid answer, in seconds since 1970 (0: never).");
    for (std::size_t p = 0; p < ports.size(); ++p) {
        series(out, "lgdriver_last_answer_timestamp_seconds", names[p], nullptr, nullptr);
        real(out, ports[p].last_answer_time, 3);
    }
    header(out, "lgdriver_last_failure_timestamp_seconds", "gauge",
           "When the last exchange without a valid answer ended, in seconds since 1970, and why.");
    for (std::size_t p = 0; p < ports.size(); ++p)
        if (ports[p].last_failure_time != 0) {
            series(out, "lgdriver_last_failure_timestamp_seconds", names[p], "reason",
                   failure_reason(ports[p].last_failure));
            real(out, ports[p].last_failure_time, 3);
        }
    return out;
}

}  // namespace lg::detail
