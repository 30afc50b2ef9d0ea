// How far the calling thread's last request got: whether the device can have acted on it. The
// transaction moves it on as the exchange goes; the C interface reports it, so that a host
// moving value on a card knows whether a failed command may have run.
#pragma once

namespace lg::detail {

enum class Delivery : unsigned char {
    not_sent = 0,     // nothing of the request reached the line
    rejected = 1,     // the device answered NAK: it did not act
    unconfirmed = 2,  // sent (or partly), and no acceptance byte or an unexpected one came
    accepted = 3,     // ACK came, but no usable answer after it: the device acted
    answered = 4,     // a valid answer came, whatever its result code
};

// Per thread: a request runs on one thread from start to end, and threads' exchanges must not
// see each other's.
inline thread_local Delivery last_delivery = Delivery::not_sent;

}  // namespace lg::detail
