// What each exchange did, handed to whoever watches the calling thread's exchanges: the C
// interface counts them per device for the statistics and the metrics file. Every transaction
// reports once when it ends, the automatic key fetch nested in another as an exchange of its own.
#pragma once

#include <cstdint>

#include "lgdriver/command/delivery.h"
#include "lgdriver/command/failure.h"

namespace lg::detail {

struct ExchangeRecord {
    int command = 0;  // the command byte
    Delivery delivery = Delivery::not_sent;
    Failure failure = Failure::none;
    std::uint16_t result = 0;  // the result code the command kept (getCAR)
    std::uint32_t bytes_out = 0;
    std::uint32_t bytes_in = 0;
    std::int64_t duration_ns = 0;  // from the port's opening to the end
};

class ExchangeObserver {
  public:
    virtual void exchanged(const ExchangeRecord& record) = 0;

  protected:
    ~ExchangeObserver() = default;
};

// The calling thread's observer; nullptr when nobody watches (the C++ classes on their own).
inline thread_local ExchangeObserver* exchange_observer = nullptr;

}  // namespace lg::detail
