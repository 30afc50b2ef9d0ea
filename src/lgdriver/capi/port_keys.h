// The working keys the C interface keeps, one per port.
#pragma once

namespace lg::detail {

// Wipes every port's key: the next command on any port fetches a fresh one, as at the start of
// a process. For tests, which each start from devices without a key.
void forget_port_keys();

}  // namespace lg::detail
