// `lgctl check`: the device's health for a monitoring engine, in the monitoring-plugin
// convention that Nagios, Icinga, Checkmk and Zabbix run: one status line with performance data,
// "LG OK - 4C4753494D000001 firmware 1.2R3 on /dev/ttyUSB0, 12 ms | time=0.012s;0.200;1.000;0",
// and the exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
//
// It goes through the C interface (not the classes the other commands use), which tells why a
// call failed by kind, how far the request got and the system's reason: a fresh working key (its
// check value, never the key), the identification and, on the second generation, the time stamp,
// three exchanges timed together from the first request to the last answer.
#pragma once

#include <ostream>
#include <string>

namespace lg::ctl {

inline constexpr int kCheckOk = 0;
inline constexpr int kCheckWarning = 1;
inline constexpr int kCheckCritical = 2;
inline constexpr int kCheckUnknown = 3;

struct CheckOptions {
    std::string port;
    int generation = 2;
    bool keep_open = false;  // one open of the port for the three exchanges
    bool json = false;
    long long warning_ms = 200;    // slower than this: WARNING
    long long critical_ms = 1000;  // slower than this: CRITICAL
};

// Runs the check and writes its status line (with --json its one object) on `out`; returns the
// exit code. The thresholds must already be checked (check_thresholds).
int run_check(std::ostream& out, const CheckOptions& options);

// "" when the thresholds make sense, else what is wrong with them.
std::string check_thresholds(const CheckOptions& options);

// A usage error of check, said the plugin's way ("LG UNKNOWN - ..." or its object): 3, not
// lgctl's usage exit code, since an engine reads anything above 3 as a plugin that broke.
int check_usage_error(std::ostream& out, const std::string& text, bool json);

}  // namespace lg::ctl
