// Running one device operation of the C interface: the handle's turn, the device's lock, its line
// and its working key, the automatic key fetch, and what the operation leaves in the calling
// thread's outcome. Also what a trace callback may do meanwhile: a device operation is refused
// (it would wait for the exchange it runs in), and freeing a handle or letting its line go is put
// off to the end of the exchange.
#pragma once

#include <memory>
#include <type_traits>

#include "lgdriver/capi/handle.h"
#include "lgdriver/command/Command.h"

namespace lg::detail {

// A working-key command fetches the key itself; every other operation needs one first.
enum class Kind { working_key, other };

using Operation = lg_status (*)(void* op, Outcome& out);

// Runs `call` as one exchange on the handle's device and records its status in the calling
// thread's outcome. `command` is the class the operation runs (the trace file names it when the
// key fetch before it fails).
lg_status run_exchange(lg_device* dev, Kind kind, const char* command, Operation call, void* op);

template <class Op>
lg_status exchange(lg_device* dev, Kind kind, const char* command, Op&& op) {
    using F = std::remove_reference_t<Op>;
    return run_exchange(
        dev, kind, command, [](void* p, Outcome& out) { return (*static_cast<F*>(p))(out); },
        static_cast<void*>(std::addressof(op)));
}

// Gets a command ready to run on the handle's line: its port and cleared texts, and no opening
// or closing of its own (the exchange holds the line, and closes it unless the handle keeps it).
void prepare(lg_device* dev, Command& command);

// Lends the handle's line to another command for the length of the scope.
class LineLoan {
  public:
    LineLoan(lg_device* dev, Command& command);
    ~LineLoan();
    LineLoan(const LineLoan&) = delete;
    LineLoan& operator=(const LineLoan&) = delete;

  private:
    lg_device* dev_;
    Command& command_;
};

// The outcome of a Request, from what it left in the command.
lg_status judge(Outcome& out, Command& command, bool ok);
// The same with the status decided by the caller.
lg_status judge(Outcome& out, Command& command, lg_status status);

// A refused argument is recorded like any call; only no memory for the record goes unrecorded.
lg_status bad_argument(lg_device* dev, const char* why);

// lg_device_free and lg_set_keep_open(dev, 0): at once, or at the end of the running exchange
// when called from inside a trace callback.
void free_handle(lg_device* dev);
void stop_keeping(lg_device* dev);

}  // namespace lg::detail
