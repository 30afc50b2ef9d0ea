/*
 * Maps each failure kind to a short English reason and a stable key through one table indexed by
 * the enum's value, and gives the calling thread's last failure in both forms. The table must keep
 * the enum's order, and a value past its end reads the "none" row.
 */
#include "lgdriver/command/failure.h"

#include "lgdriver/command/last_failure.h"

namespace lg::detail {

namespace {

// One table row: a stable name for programs and metrics, and a reason for people.
struct Words {
    const char* key;
    const char* text;
};

// In the order of the enum.
constexpr Words kWords[kFailures] = {
    {"none", ""},
    {"port_not_opened", "the port could not be opened"},
    {"request_too_long", "the request does not fit one frame"},
    {"flush_failed", "the port's stale input could not be discarded"},
    {"send_failed", "the request could not be sent"},
    {"no_acceptance", "no acceptance byte (ACK or NAK) within 1 s"},
    {"bad_acceptance", "a byte other than ACK or NAK where the acceptance was due"},
    {"nak", "the device refused the request (NAK): it did not act on it"},
    {"answer_timeout", "the device accepted the request (ACK), then no answer within 1 s"},
    {"short_answer", "the device accepted the request (ACK), then its answer was cut short"},
    {"malformed_answer", "the device accepted the request (ACK), then its answer was malformed"},
    {"check_value",
     "the device accepted the request (ACK), then its answer failed its check value"},
    {"connection_lost", "the connection to the device was lost"},
    {"device_refused", "the device answered with a result code other than 9000"},
    {"firmware", "the device's firmware must be updated (result code 9009)"},
};

const Words& words(Failure failure) {
    const auto i = static_cast<unsigned>(failure);
    // With 15 rows, a cast value of 20 reads row 0, "none" and "", instead of reading past the
    // table.
    return kWords[i < static_cast<unsigned>(kFailures) ? i : 0];
}

}  // namespace

const char* failure_text(Failure failure) {
    return words(failure).text;
}

const char* failure_key(Failure failure) {
    return words(failure).key;
}

}  // namespace lg::detail

namespace lg {

// last_failure is per thread, so each thread sees only its own last transaction's reason.
const char* lastFailureText() {
    return detail::failure_text(detail::last_failure);
}

const char* lastFailureKey() {
    return detail::failure_key(detail::last_failure);
}

}  // namespace lg
