// The Prometheus text both the metrics file and `lgctl trace --prom` write: what a collector
// needs of it whatever the port's name or the host's locale, and its failure reasons in step with
// the library's own names of the kinds.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "lgdriver/capi/metrics_text.h"
#include "lgdriver/command/failure.h"

namespace {

lg_statistics port_named(const std::string& name) {
    lg_statistics s{};
    s.size = sizeof(s);
    std::memcpy(s.port, name.data(), name.size());
    return s;
}

// The port label of the first sample.
std::string first_port_label(const std::string& text) {
    const std::string from = "lgdriver_exchanges_total{port=\"";
    const std::size_t start = text.find(from) + from.size();
    return text.substr(start, text.find("\",delivery=", start) - start);
}

}  // namespace

TEST(MetricsText, FailureReasonsAreTheLibrarysNamesOfTheKinds) {
    ASSERT_EQ(lg::detail::kFailureReasonCount, static_cast<std::size_t>(lg::detail::kFailures));
    for (int i = 0; i < lg::detail::kFailures; ++i)
        EXPECT_STREQ(lg::detail::failure_reason(i),
                     lg::detail::failure_key(static_cast<lg::detail::Failure>(i)))
            << i;
    EXPECT_STREQ(lg::detail::failure_reason(-1), "none");
    EXPECT_STREQ(lg::detail::failure_reason(lg::detail::kFailures), "none");
}

// A collector refuses a whole file for one label value that is not UTF-8, so a port's name is
// made valid: each byte that starts no valid sequence becomes U+FFFD, the rest stays.
TEST(MetricsText, PortNamesBecomeValidUtf8LabelValues) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string port;
        std::string label;
    } cases[] = {
        {"plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"escapes", "a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
        {"two-byte", "/dev/tty\xC3\xA9", "/dev/tty\xC3\xA9"},
        {"four-byte", "COM\xF0\x9F\x98\x80", "COM\xF0\x9F\x98\x80"},
        {"latin-1 byte", "/dev/tty\xE9", "/dev/tty" + fffd},
        {"latin-1 before ascii", "\xE9x", fffd + "x"},
        {"stray continuation", "a\x80z", "a" + fffd + "z"},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"cut at the end", "ab\xE2\x82", "ab" + fffd + fffd},
    };
    for (const auto& c : cases) {
        const std::string text = lg::detail::prometheus_text({port_named(c.port)});
        EXPECT_EQ(first_port_label(text), c.label) << c.name;
    }
}

// printf would write "1,503000" under a locale with a decimal comma, which no collector reads.
TEST(MetricsText, NumbersIgnoreTheHostsLocale) {
    lg_statistics s = port_named("/dev/ttyUSB0");
    s.durations[0] = 1;
    s.duration_seconds = 1.503;
    s.last_answer_time = 1765620000.5;
    s.last_failure_time = 1765620001.25;
    s.last_failure = LG_FAILURE_NAK;
    const std::string plain = lg::detail::prometheus_text({s});
    EXPECT_NE(
        plain.find("lgdriver_exchange_duration_seconds_sum{port=\"/dev/ttyUSB0\"} 1.503000\n"),
        std::string::npos)
        << plain;
    EXPECT_NE(plain.find("le=\"0.002\"} 1\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("reason=\"nak\"} 1765620001.250\n"), std::string::npos) << plain;

    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma = nullptr;
    for (const char* name : {"es_ES.UTF-8", "es_ES.utf8", "de_DE.UTF-8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            comma = name;
            break;
        }
    if (comma == nullptr) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const std::string localised = lg::detail::prometheus_text({s});
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(localised, plain) << comma;
}
