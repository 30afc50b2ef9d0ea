// The table of devices: an index by identity, so that finding a device costs the same with ten
// ports or fifty thousand port names.
#include "lgdriver/capi/port_state.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "lgdriver/capi/port_keys.h"
#include "lgdriver/capi/statistics.h"
#include "lgdriver/platform/port_identity.h"

namespace lg::detail {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<PortState>> ports;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

PortState& acquire_port(const char* identity, const char* port) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::unique_ptr<PortState>& slot = t.ports[identity];
    if (!slot) {
        // Walking the path costs as much as formatting the trace: once per device, not per
        // exchange.
        char name[kPortIdentityCapacity];
        if (!port_identity(port, name, sizeof(name))) std::snprintf(name, sizeof(name), "%s", "?");
        slot = std::make_unique<PortState>(identity, counters_of(name));
    }
    ++slot->users;
    return *slot;
}

void release_port(PortState& port) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (--port.users != 0) return;
    // No handle is bound to it, so none holds its line, and nobody can reach it but through the
    // table, whose lock is held: its key is read as the last exchange on it left it.
    if (!port.key.ready) t.ports.erase(port.identity);
}

std::size_t port_count() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.ports.size();
}

bool ready_key_of(const char* port, unsigned char wk[16], unsigned char xi[16]) {
    char id[kPortIdentityCapacity];
    if (!device_identity(port, id, sizeof(id))) return false;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.ports.find(id);
    if (it == t.ports.end() || !it->second->key.ready) return false;
    std::memcpy(wk, it->second->key.wk, 16);
    std::memcpy(xi, it->second->key.xi, 16);
    return true;
}

void forget_port_keys() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Called between tests, with no exchange running: the devices' own locks are not taken (an
    // exchange takes them before this table's).
    for (auto it = t.ports.begin(); it != t.ports.end();) {
        it->second->key.drop();
        if (it->second->users == 0)
            it = t.ports.erase(it);
        else
            ++it;
    }
}

}  // namespace lg::detail
