// The C interface's state of each device it talks to, filed under the device's identity (what
// the port name reaches: see device_identity): its working key, the lock that makes the exchanges
// on that device take turns, and the handle that holds its line open between operations. Devices
// do not wait for each other: the only lock they share is the table's own, taken to find a
// device and never across an exchange.
//
// A device stays in the table while a handle is bound to it or its key is ready (so that a new
// handle on a port the process has talked to uses the key that port has); a device nobody uses
// and whose key is gone is dropped, so that a host trying ever new port names stays small.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "lgdriver/command/exchange_key.h"

struct lg_device;

namespace lg::detail {

struct PortCounters;

struct PortState {
    PortState(std::string id, PortCounters& c) : identity(std::move(id)), counters(c) {}
    PortState(const PortState&) = delete;
    PortState& operator=(const PortState&) = delete;

    const std::string identity;
    // Its counters, which outlive it (they are kept from the process's start to its end).
    PortCounters& counters;
    // Held for the whole of an exchange on this device, the key fetch included.
    std::mutex mutex;
    // Under the mutex.
    WorkingKey key;
    // The handle whose line is open on this device between operations (keep-open), if any; under
    // the mutex. Another handle's exchange here closes it first: the line is taken exclusively.
    lg_device* holder = nullptr;

    // Handles bound to this device; under the table's lock.
    std::size_t users = 0;
};

// The device with this identity, made if new (counted under the real path of `port`, the name
// that reached it first), with one more user.
PortState& acquire_port(const char* identity, const char* port);
// One user less; the device is dropped when it has none and no ready key.
void release_port(PortState& port);
// How many devices the table holds (for tests).
std::size_t port_count();
// The working key of the device `port` reaches now, if the table has it and it is ready (for
// tests, with no exchange running).
bool ready_key_of(const char* port, unsigned char wk[16], unsigned char xi[16]);

}  // namespace lg::detail
