// Why the calling thread's last request failed, by kind: beside the library's own texts (the
// device protocol's Spanish, kept byte for byte), the words that support and a fleet's
// monitoring read. The transaction sets it where it gives up, as it moves the delivery on.
#pragma once

namespace lg::detail {

enum class Failure : unsigned char {
    none = 0,
    port_not_opened,   // the port could not be opened
    request_too_long,  // the request does not fit one frame
    flush_failed,      // stale input could not be discarded
    send_failed,       // the request could not be written
    no_acceptance,     // nothing came where ACK or NAK was due
    bad_acceptance,    // a byte that is neither ACK nor NAK came there
    nak,               // the device refused the request
    answer_timeout,    // ACK, then no answer within the time-out
    short_answer,      // ACK, then an answer cut short
    malformed_answer,  // a wrong start, echo, length or end byte, or an enciphered length
    check_value,       // the answer failed its check value
    connection_lost,   // the line hung up or the connection closed
    device_refused,    // the device answered a result code other than 0x9000
    firmware,          // result code 0x9009: the firmware must be updated
};
inline constexpr int kFailures = 15;

// Per thread, as the delivery: a request runs on one thread from start to end.
inline thread_local Failure last_failure = Failure::none;

// A short English reason ("no acceptance byte (ACK or NAK) within 1 s"); "" for none.
const char* failure_text(Failure failure);
// A stable name for programs and metrics labels ("no_acceptance").
const char* failure_key(Failure failure);

}  // namespace lg::detail
