#include "lgdriver/capi/exchange.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lgdriver/capi/metrics_file.h"
#include "lgdriver/capi/port_state.h"
#include "lgdriver/capi/statistics.h"
#include "lgdriver/command/delivery.h"
#include "lgdriver/command/exchange_key.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/commands/CMD_LG_S2_IWK.h"
#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/port_identity.h"

namespace lg::detail {

namespace {

// The handle whose exchange this thread runs, and the device it has locked. A trace callback
// runs on that thread: what it calls must not wait for what its own thread holds.
thread_local lg_device* t_running = nullptr;
thread_local PortState* t_running_port = nullptr;
// Handles freed, and handles whose line is to be let go, from inside a trace callback: done when
// the exchange is over and its locks are released. Made when first needed and gone once done, as
// nothing thread-local may have a destructor (see platform/thread_token.h).
using Deferred = std::vector<lg_device*>;
thread_local Deferred* t_deferred_frees = nullptr;
thread_local Deferred* t_deferred_releases = nullptr;

Deferred& deferred(Deferred*& list) {
    if (list == nullptr) list = new Deferred();
    return *list;
}

// The next handle put off on `list`, or nullptr (the list then gone) when there is none.
lg_device* next_deferred(Deferred*& list) {
    if (list == nullptr) return nullptr;
    if (list->empty()) {
        delete list;
        list = nullptr;
        return nullptr;
    }
    lg_device* dev = list->back();
    list->pop_back();
    return dev;
}

// Closes the line a handle holds on `port` (whose lock the caller holds).
void let_go(lg_device* dev, PortState& port) {
    dev->card.closePort();
    if (port.holder == dev) port.holder = nullptr;
    dev->held = nullptr;
}

// Closes the handle's held line, if any, under its device's lock.
void release_line(lg_device* dev) {
    for (;;) {
        PortState* held = dev->held.load();
        if (held == nullptr) return;
        std::lock_guard<std::mutex> lock(held->mutex);
        if (dev->held.load() != held) continue;  // let go meanwhile by another handle
        let_go(dev, *held);
        return;
    }
}

// Binds the handle to the device it reached, which the caller acquired once more.
void bind(lg_device* dev, PortState& port) {
    if (dev->bound == &port) {
        release_port(port);
        return;
    }
    if (dev->bound != nullptr) release_port(*dev->bound);
    dev->bound = &port;
    dev->counters = &port.counters;
}

// One exchange's hold on its device: the device's lock, taken for what the handle's line reaches
// now; the line open (the handle's own held line, or opened here so that its identity is that of
// the device actually reached); on the way out, the line kept or closed.
class Session {
  public:
    explicit Session(lg_device* dev) : dev_(dev) {
        for (int attempt = 0;; ++attempt) {
            if (PortState* held = dev->held.load()) {
                std::unique_lock<std::mutex> lock(held->mutex);
                if (dev->held.load() != held) continue;
                // A held line is the device it was opened on, wherever its name points now.
                port_ = held;
                lock_ = std::move(lock);
                return;
            }
            char id[kPortIdentityCapacity];
            if (!device_identity(dev->port.c_str(), id, sizeof(id))) std::strcpy(id, "name:?");
            PortState& port = acquire_port(id, dev->port.c_str());
            std::unique_lock<std::mutex> lock(port.mutex);
            // The line is taken exclusively: a handle that holds it lets it go first.
            if (port.holder != nullptr && port.holder != dev) let_go(port.holder, port);
            // Opened here, the line tells which device it reached. A name re-pointed between the
            // look above and the open is looked at again. A name that cannot be opened is left to
            // the command, which reports why, but its open fails at once with this one's reason:
            // a server that never answers must not cost its connect time-out twice.
            if (!dev->card.open(dev->port.c_str(), 115200)) {
                failed_open_.emplace(dev->card, dev->port.c_str());
            } else {
                char reached[kPortIdentityCapacity];
                if (attempt < 3 &&
                    line_identity(dev->card, dev->port.c_str(), reached, sizeof(reached)) &&
                    std::strcmp(reached, id) != 0) {
                    dev->card.closePort();
                    lock.unlock();
                    release_port(port);
                    continue;
                }
            }
            bind(dev, port);
            port_ = &port;
            lock_ = std::move(lock);
            return;
        }
    }
    ~Session() {
        if (keep_) {
            port_->holder = dev_;
            dev_->held = port_;
        } else {
            let_go(dev_, *port_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PortState& port() { return *port_; }
    // The line stays open after the exchange.
    void keep() { keep_ = true; }

  private:
    lg_device* dev_;
    PortState* port_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    bool keep_ = false;
    std::optional<FailedOpen> failed_open_;
};

class Running {
  public:
    Running(lg_device* dev, PortState& port) {
        t_running = dev;
        t_running_port = &port;
    }
    ~Running() {
        t_running = nullptr;
        t_running_port = nullptr;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// The outcome of a Request, from what it left in the command (whose error text prepare cleared).
// A failure that sets the text is a link failure, but for the firmware-update refusal; one that
// leaves it empty carries the device's result code, unless the code is one the library stores
// itself for a broken exchange.
lg_status classify(bool ok, std::uint16_t car, const std::string& error) {
    if (ok) return LG_OK;
    if (car == 0x9009 && !error.empty()) return LG_REFUSED;  // the firmware must be updated
    if (!error.empty()) return LG_NO_ANSWER;
    switch (car) {
        case 0x0003:
        case 0x0004:
        case 0x0005:
        case 0xFFFF:
        case 0xF0F0:
        case 0xACAC:
        case 0x9000:  // a success that did not count is a broken exchange
            return LG_NO_ANSWER;
        default:
            return LG_REFUSED;
    }
}

// Fetches the working key the way the transaction would by itself, but here, so that a failure
// is reported with its command's own reason (the port's OS error among it), over the line the
// operation then uses.
bool ensure_key(lg_device* dev, const char* command, Outcome& out, lg_status& status) {
    if (ExchangeKey::current().ready()) return true;
    // Which command the fetch is for: in the trace file, a failed fetch names it.
    if (trace_file_is_destination())
        trace_file_record((std::string("Clave de trabajo para ") + command).c_str());
    CMD_LG_S2_IWK init;
    prepare(dev, init);
    bool ok = false;
    {
        LineLoan loan(dev, init);
        ok = init.Request();
    }
    if (ok) return true;
    status = judge(out, init, ok);
    out.delivery = LG_NOT_SENT;  // the command itself never went out
    return false;
}

lg_status run(lg_device* dev, Session& session, Kind kind, const char* command, Operation call,
              void* op, Outcome& out) {
    PortState& port = session.port();
    Running running(dev, port);
    // The lines of the operation outside its exchange (the card commands' APDU line) name the
    // port too.
    TracePortScope trace_port(dev->port);
    KeyScope key(port.key);
    Counting counting(port.counters);
    if (!dev->failed_identity.empty() && dev->failed_identity != port.identity) port.key.drop();
    dev->failed_identity.clear();
    lg_status status = LG_OK;
    if (kind == Kind::working_key || ensure_key(dev, command, out, status)) {
        status = call(op, out);
    } else {
        // The host's command never went out: it counts as a request that was not sent.
        ExchangeRecord never;
        never.failure = out.failure;
        counting.exchanged(never);
    }
    if (status == LG_NO_ANSWER) dev->failed_identity = port.identity;
    const bool failed = status == LG_REFUSED || status == LG_NO_ANSWER;
    if (!failed && dev->keep_open && dev->card.isOpened()) session.keep();
    return status;
}

// What trace callbacks of this thread's exchange put off, now that its locks are released.
void after_exchange() {
    while (lg_device* dev = next_deferred(t_deferred_releases)) {
        std::lock_guard<std::mutex> turn(dev->turn);
        if (!dev->keep_open) release_line(dev);
    }
    while (lg_device* dev = next_deferred(t_deferred_frees)) free_handle(dev);
}

}  // namespace

lg_status run_exchange(lg_device* dev, Kind kind, const char* command, Operation call, void* op) {
    Outcome* record = nullptr;
    lg_status status = LG_NO_ANSWER;
    try {
        Outcome& out = dev->mine();
        record = &out;
        begin(out);
        // A malformed network port name is refused before any I/O.
        if (!check_port_name(dev->port.c_str(), out.error_text))
            return finish(out, LG_BAD_ARGUMENT);
        if (t_running != nullptr) {
            out.error_text =
                "called from inside a trace callback: the exchange running on this thread "
                "would wait for itself";
            return finish(out, LG_BUSY);
        }
        std::lock_guard<std::mutex> turn(dev->turn);
        Session session(dev);
        status = run(dev, session, kind, command, call, op, out);
    } catch (const std::bad_alloc&) {
        status = LG_NO_ANSWER;
        if (record != nullptr) record->error_text = "out of memory";
    } catch (const std::exception& e) {
        status = LG_NO_ANSWER;
        if (record != nullptr) record->error_text = e.what();
    } catch (...) {
        status = LG_NO_ANSWER;
        if (record != nullptr) record->error_text = "unexpected failure";
    }
    if (record != nullptr) finish(*record, status);
    try {
        metrics_after_exchange();
    } catch (...) {
        // No memory for the file's text: the counts are written next time.
    }
    after_exchange();
    return status;
}

void prepare(lg_device* dev, Command& command) {
    command.setPortName(dev->port);
    // The library never clears them; cleared here, what they say after Request is this
    // Request's (the card object serves one command after another, and a port that cannot be
    // opened ends the Request before it sets the answer flag).
    command.errorString.clear();
    command.reciveAnswer = false;
    command.setAutomaticClose(false);
}

LineLoan::LineLoan(lg_device* dev, Command& command) : dev_(dev), command_(command) {
    swap_lines(dev_->card, command_);
}

LineLoan::~LineLoan() {
    swap_lines(dev_->card, command_);
}

lg_status judge(Outcome& out, Command& command, lg_status status) {
    out.result_code = command.CAR;
    out.answer_received = command.reciveAnswer;
    out.delivery = static_cast<std::uint8_t>(last_delivery);
    out.error_text = command.errorString;
    out.failure = status == LG_OK ? Failure::none : last_failure;
    if (status == LG_NO_ANSWER) {
        out.os_error = command.lastError();
        out.os_error_text = command.lastErrorText();
    }
    return finish(out, status);
}

lg_status judge(Outcome& out, Command& command, bool ok) {
    return judge(out, command, classify(ok, command.CAR, command.errorString));
}

lg_status bad_argument(lg_device* dev, const char* why) {
    try {
        Outcome& out = dev->mine();
        begin(out);
        out.error_text = why;
        return finish(out, LG_BAD_ARGUMENT);
    } catch (...) {
        return LG_BAD_ARGUMENT;
    }
}

void free_handle(lg_device* dev) {
    if (t_running != nullptr) {
        // Inside a trace callback: this thread holds a device's lock, and the handle may be the
        // one whose exchange is running. Freed when that exchange ends; a second free of the
        // same handle meanwhile (a binding's finalizer running twice) is the same request.
        try {
            Deferred& frees = deferred(t_deferred_frees);
            if (std::find(frees.begin(), frees.end(), dev) == frees.end()) frees.push_back(dev);
        } catch (...) {
            // No memory to remember it: a leaked handle is better than a hung process.
        }
        return;
    }
    {
        std::lock_guard<std::mutex> turn(dev->turn);
        release_line(dev);
        if (dev->bound != nullptr) release_port(*dev->bound);
        dev->bound = nullptr;
    }
    delete dev;
    // The host may be about to end: its last counts are written now.
    if (live_handles() == 0) {
        try {
            metrics_flush();
        } catch (...) {
            // No memory for the file's text: it is written at unload.
        }
    }
}

void stop_keeping(lg_device* dev) {
    if (t_running == nullptr) {
        std::lock_guard<std::mutex> turn(dev->turn);
        release_line(dev);
        return;
    }
    // The running exchange's own handle lets its line go when the exchange ends.
    if (t_running == dev) return;
    // A line held on the device this thread has locked is let go at once; one on another device
    // once that lock is released (taking a second device's lock here could deadlock).
    if (dev->held.load() == t_running_port) {
        let_go(dev, *t_running_port);
        return;
    }
    try {
        deferred(t_deferred_releases).push_back(dev);
    } catch (...) {
        // No memory: the line stays held until the handle's next operation or its free.
    }
}

}  // namespace lg::detail
