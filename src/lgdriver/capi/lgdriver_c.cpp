// The C interface over the command classes: the only C-linkage layer of the library. Each call
// checks its arguments before the device is touched, runs the same command objects a C++ host
// would (so that the device, the trace and the key evolve exactly alike), judges the outcome
// and copies the answer out into the caller's buffers. Nothing thrown gets past it.
#include "lgdriver/lgdriver_c.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lgdriver/codes/CANCodes.h"
#include "lgdriver/command/KeyManager.h"
#include "lgdriver/command/delivery.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/commands/CMD_LG_ADS.h"
#include "lgdriver/commands/CMD_LG_IWK.h"
#include "lgdriver/commands/CMD_LG_OID.h"
#include "lgdriver/commands/CMD_LG_S2_IWK.h"
#include "lgdriver/commands/CMD_LG_S2_OID.h"
#include "lgdriver/commands/CMD_LG_S2_VLG.h"
#include "lgdriver/capi/port_keys.h"
#include "lgdriver/crypto/cipher.h"
#include "lgdriver/platform/port_identity.h"
#include "lgdriver/version.h"

namespace {

struct PortKey;

// Who the calling thread is, for as long as any outcome of it is kept. A thread id is reused
// once its thread ends, and a new thread must not read a dead one's outcome; this token stays
// unique while an outcome holds it, and says whether its thread has ended.
using ThreadToken = std::shared_ptr<std::atomic<bool>>;

struct ThisThread {
    ThisThread() : token(std::make_shared<std::atomic<bool>>(true)) {}
    ~ThisThread() { *token = false; }
    ThisThread(const ThisThread&) = delete;
    ThisThread& operator=(const ThisThread&) = delete;
    const ThreadToken token;
};

const ThreadToken& this_thread_token() {
    thread_local ThisThread self;
    return self.token;
}

// What one thread's last call on a handle did. Each thread reads and writes only its own, so
// that a thread's failure is not reported to another that shares the handle.
struct Outcome {
    explicit Outcome(ThreadToken t) : thread(std::move(t)) {}

    const ThreadToken thread;
    lg_status status = LG_OK;
    std::uint16_t result_code = 0;
    bool answer_received = false;
    std::uint8_t delivery = LG_NOT_SENT;
    std::int32_t os_error = 0;
    std::string error_text;
    std::string os_error_text;

    // The card bytes of the last answered card command, for a caller whose buffer was short.
    unsigned char answer[LG_ANSWER_MAX] = {};
    std::size_t answer_len = 0;
};

}  // namespace

struct lg_device {
    lg_device(std::string p, int g) : port(std::move(p)), generation(g) {}

    const std::string port;
    const int generation;
    std::atomic<bool> keep_open{false};
    // The card commands' object: with keep_open it holds the port from one to the next. Used
    // under the exchange lock only.
    CMD_LG_ADS card;
    // The key of the device on the port, found by the port's identity at the first exchange and
    // again after an exchange that failed (a device unplugged, a link pointed elsewhere): looking
    // the identity up walks the path, which would cost as much as the formatting of the trace.
    // Under the exchange lock.
    PortKey* key = nullptr;
    // The key of the port where the handle's last exchange failed, until it is looked up again.
    PortKey* failed_key = nullptr;

    // The calling thread's outcome, made on its first call; the outcomes of threads that have
    // ended are dropped then, so that a handle used by ever new threads stays small. The lock
    // guards the list only and is never held across an exchange or a callback, so that any
    // thread may ask at any time.
    Outcome& mine() {
        const ThreadToken& self = this_thread_token();
        std::lock_guard<std::mutex> lock(outcomes_mutex);
        for (Outcome& o : outcomes)
            if (o.thread == self) return o;
        outcomes.remove_if([](const Outcome& o) { return !*o.thread; });
        return outcomes.emplace_back(self);
    }
    const Outcome* find_mine() {
        const ThreadToken& self = this_thread_token();
        std::lock_guard<std::mutex> lock(outcomes_mutex);
        for (const Outcome& o : outcomes)
            if (o.thread == self) return &o;
        return nullptr;
    }

  private:
    std::mutex outcomes_mutex;
    std::list<Outcome> outcomes;  // stable addresses: a thread keeps a reference to its own
};

namespace {

// The command classes share one key manager, so exchanges of all handles run one at a time.
std::mutex& exchange_mutex() {
    static std::mutex m;
    return m;
}

// The handle whose exchange this thread is running, under the exchange lock. A trace callback
// runs on that thread: what it calls must not wait for the lock its own thread holds.
thread_local lg_device* t_running = nullptr;
// Handles freed from inside a trace callback, freed when the exchange ends.
thread_local std::vector<lg_device*> t_deferred_frees;
// Why this thread's last lg_set_trace_file failed.
thread_local std::string t_trace_error;

// The handle whose card object holds its port open between calls, if any (guarded by the
// exchange mutex). Only one may: the port is opened exclusively, so a held line would lock out
// every other handle, and the key initialisation of the handle itself.
lg_device* g_holder = nullptr;

// The port of the handle that holds one is released before anybody else opens a port.
void release_held_port() {
    if (g_holder == nullptr) return;
    g_holder->card.closePort();
    g_holder = nullptr;
}

// Under the exchange lock.
void release_port_of(lg_device* dev) {
    if (g_holder == dev) g_holder = nullptr;
    dev->card.closePort();
}

// Each device's working key, chaining value and readiness, filed under its port's identity and
// lent to the key manager for the length of one exchange (guarded by the exchange mutex). A key
// that stops being valid is wiped at once; the rest at unload, as the key manager wipes its own.
struct PortKey {
    explicit PortKey(const char* id) : identity(id) {}
    PortKey(const PortKey&) = delete;
    PortKey& operator=(const PortKey&) = delete;
    ~PortKey() { drop(); }
    void drop() {
        lg::detail::wipe(wk, sizeof(wk));
        lg::detail::wipe(xi, sizeof(xi));
        ready = false;
    }

    const std::string identity;
    unsigned char wk[16] = {};
    unsigned char xi[16] = {};
    bool ready = false;
};

std::list<PortKey>& port_keys() {
    static std::list<PortKey> keys;
    return keys;
}

}  // namespace

namespace lg::detail {

void forget_port_keys() {
    std::lock_guard<std::mutex> line(exchange_mutex());
    for (PortKey& k : port_keys()) k.drop();
}

}  // namespace lg::detail

namespace {

PortKey& port_key_of(const std::string& port) {
    char id[lg::detail::kPortIdentityCapacity];
    const char* name = lg::detail::port_identity(port.c_str(), id, sizeof(id)) ? id : port.c_str();
    for (PortKey& k : port_keys())
        if (k.identity == name) return k;
    return port_keys().emplace_back(name);
}

// Puts a device's key into the key manager for its exchange, and takes it back afterwards.
class LentKey {
  public:
    explicit LentKey(PortKey& key) : key_(key) {
        KeyManager& km = *KeyManager::getInstance();
        std::memcpy(km.wkLP, key_.wk, sizeof(km.wkLP));
        std::memcpy(km.xi, key_.xi, sizeof(km.xi));
        lg::detail::workingKeyReady = key_.ready;
    }
    ~LentKey() {
        KeyManager& km = *KeyManager::getInstance();
        if (lg::detail::workingKeyReady) {
            std::memcpy(key_.wk, km.wkLP, sizeof(key_.wk));
            std::memcpy(key_.xi, km.xi, sizeof(key_.xi));
            key_.ready = true;
        } else {
            key_.drop();
        }
    }
    LentKey(const LentKey&) = delete;
    LentKey& operator=(const LentKey&) = delete;

  private:
    PortKey& key_;
};

void begin(Outcome& out) {
    out.status = LG_OK;
    out.result_code = 0;
    out.answer_received = false;
    out.delivery = LG_NOT_SENT;
    out.os_error = 0;
    out.error_text.clear();
    out.os_error_text.clear();
}

lg_status finish(Outcome& out, lg_status status) {
    out.status = status;
    return status;
}

// A refused argument is recorded like any call; only no memory for the record goes unrecorded.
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

// The outcome of a Request, from what it left in the command (whose error text the caller
// cleared before). A failure that sets the text is a link failure, but for the firmware-update
// refusal; one that leaves it empty carries the device's result code, unless the code is one
// the library stores itself for a broken exchange.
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

void prepare(lg_device* dev, Command& command) {
    command.setPortName(dev->port);
    // The library never clears them; cleared here, what they say after Request is this
    // Request's (the card object serves one command after another, and a port that cannot be
    // opened ends the Request before it sets the answer flag).
    command.errorString.clear();
    command.reciveAnswer = false;
}

lg_status judge(Outcome& out, Command& command, lg_status status) {
    out.result_code = command.CAR;
    out.answer_received = command.reciveAnswer;
    out.delivery = static_cast<std::uint8_t>(lg::detail::last_delivery);
    out.error_text = command.errorString;
    if (status == LG_NO_ANSWER) {
        out.os_error = command.lastError();
        out.os_error_text = command.lastErrorText();
    }
    return finish(out, status);
}

lg_status judge(Outcome& out, Command& command, bool ok) {
    return judge(out, command, classify(ok, command.CAR, command.errorString));
}

// Fetches the working key the way the transaction would by itself, but here, so that a failure
// is reported with its command's own reason (the port's OS error among it).
bool ensure_key(lg_device* dev, Outcome& out, lg_status& status) {
    if (lg::detail::workingKeyReady) return true;
    dev->card.closePort();  // the initialisation opens the same port
    CMD_LG_S2_IWK init;
    prepare(dev, init);
    const bool ok = init.Request();
    if (ok) return true;
    status = judge(out, init, ok);
    out.delivery = LG_NOT_SENT;  // the command itself never went out
    return false;
}

enum class Kind { card, other, working_key };

// Frees the handles a trace callback of this thread's exchange freed, now that it is over.
void free_deferred() {
    while (!t_deferred_frees.empty()) {
        lg_device* dev = t_deferred_frees.back();
        t_deferred_frees.pop_back();
        lg_device_free(dev);
    }
}

// Runs one device operation under the exchange lock, with the port's own working key lent to
// the key manager, after that key is ready (a working-key command fetches one itself). A card
// operation may keep the port open afterwards; any other releases it first, and so does a card
// operation that failed.
template <class Op>
lg_status exchange(lg_device* dev, Kind kind, Op&& op) {
    Outcome* record = nullptr;
    lg_status status = LG_NO_ANSWER;
    try {
        Outcome& out = dev->mine();
        record = &out;
        begin(out);
        if (t_running != nullptr) {
            out.error_text =
                "called from inside a trace callback: the exchange running on this thread "
                "would wait for itself";
            return finish(out, LG_BUSY);
        }
        std::lock_guard<std::mutex> line(exchange_mutex());
        struct Running {
            explicit Running(lg_device* d) { t_running = d; }
            ~Running() { t_running = nullptr; }
            Running(const Running&) = delete;
            Running& operator=(const Running&) = delete;
        } running(dev);
        // The lines of the operation outside its exchange (the card commands' APDU line) name
        // the port too.
        lg::detail::TracePortScope port(dev->port);
        if (g_holder != dev) release_held_port();
        if (kind != Kind::card) release_port_of(dev);
        {
            if (dev->key == nullptr) {
                PortKey& found = port_key_of(dev->port);
                // The device that failed may be back under another name (a USB adapter plugged in
                // again, a new pseudo-terminal): a key filed under that name is an earlier
                // device's, and the device here must be given a fresh one.
                if (dev->failed_key != nullptr && &found != dev->failed_key) found.drop();
                dev->key = &found;
                dev->failed_key = nullptr;
            }
            LentKey key(*dev->key);
            status = LG_OK;
            if (kind == Kind::working_key || ensure_key(dev, out, status)) status = op(out);
        }
        if (status == LG_NO_ANSWER) {
            dev->failed_key = dev->key;
            dev->key = nullptr;
        }
        const bool failed = status == LG_REFUSED || status == LG_NO_ANSWER;
        if (failed || !dev->keep_open) release_port_of(dev);
        g_holder = (dev->keep_open && dev->card.isOpened()) ? dev : nullptr;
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
    free_deferred();
    return status;
}

unsigned u16_of(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return static_cast<unsigned>(v[0] | (v[1] << 8));
}

void keep_answer(Outcome& out, const unsigned char* data, std::size_t len) {
    out.answer_len = std::min<std::size_t>(len, sizeof(out.answer));
    if (out.answer_len != 0) std::memcpy(out.answer, data, out.answer_len);
}

// Copies what the device answered into the caller's buffer, or says how much room it needs.
lg_status hand_out(Outcome& out, std::uint8_t* to, std::size_t capacity, std::size_t* out_len) {
    *out_len = out.answer_len;
    if (out.answer_len > capacity) {
        out.error_text = "the answer does not fit the buffer";
        return finish(out, LG_BUFFER_TOO_SMALL);
    }
    if (out.answer_len != 0) std::memcpy(to, out.answer, out.answer_len);
    return finish(out, LG_OK);
}

// Power on (1), warm reset (2), cold reset (3) with the ATR the card answers.
lg_status atr_action(lg_device* dev, int action, std::uint32_t parameter, std::uint8_t* atr,
                     std::size_t capacity, std::size_t* atr_len) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (atr == nullptr || atr_len == nullptr)
        return bad_argument(dev, "atr and atr_len must not be NULL");
    if (capacity == 0) return bad_argument(dev, "capacity must not be 0");
    return exchange(dev, Kind::card, [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        out.answer_len = 0;
        unsigned char scratch[256];  // what the action methods copy: at most 255 bytes
        unsigned char scratch_len = 0;
        bool ok = false;
        if (action == 1) ok = card.Activate(scratch, scratch_len);
        if (action == 2) ok = card.WarmReset(scratch, scratch_len);
        if (action == 3) ok = card.ColdReset(parameter, scratch, scratch_len);
        const lg_status status = judge(out, card, ok);
        if (status != LG_OK) return status;
        // The whole answer, not only the low 8 bits of its length that the methods give.
        const auto* data = static_cast<const unsigned char*>(card.DataOut.getValue());
        keep_answer(out, data, u16_of(card.answerLen));
        return hand_out(out, atr, capacity, atr_len);
    });
}

}  // namespace

extern "C" {

lg_device* lg_device_new(const char* port, int generation) {
    if (port == nullptr || *port == '\0' || (generation != 1 && generation != 2)) return nullptr;
    try {
        return new lg_device(port, generation);
    } catch (...) {
        return nullptr;
    }
}

void lg_device_free(lg_device* dev) {
    if (dev == nullptr) return;
    if (t_running != nullptr) {
        // Inside a trace callback: this thread holds the exchange lock, and the handle may be the
        // one whose exchange is running. Freed when that exchange ends.
        try {
            t_deferred_frees.push_back(dev);
        } catch (...) {
            // No memory to remember it: a leaked handle is better than a hung process.
        }
        return;
    }
    {
        std::lock_guard<std::mutex> line(exchange_mutex());
        release_port_of(dev);
    }
    delete dev;
}

lg_status lg_set_keep_open(lg_device* dev, int keep_open) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    Outcome* out = nullptr;
    try {
        out = &dev->mine();
        begin(*out);
    } catch (...) {
        // No record of the call; the setting itself needs no memory.
    }
    dev->keep_open = keep_open != 0;
    if (keep_open == 0) {
        if (t_running == nullptr) {
            std::lock_guard<std::mutex> line(exchange_mutex());
            release_port_of(dev);
        } else if (t_running != dev) {
            release_port_of(dev);  // this thread holds the exchange lock already
        }
        // else: the running exchange releases the port when it ends.
    }
    return out != nullptr ? finish(*out, LG_OK) : LG_OK;
}

lg_status lg_identify(lg_device* dev, lg_identity* out) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (out == nullptr) return bad_argument(dev, "out must not be NULL");
    return exchange(dev, Kind::other, [&](Outcome& record) {
        lg_identity id{};
        id.generation = static_cast<std::uint8_t>(dev->generation);
        if (dev->generation == 1) {
            CMD_LG_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(record, oid, oid.Request());
            if (status != LG_OK) return status;
            std::memcpy(id.identifier, oid.IDDaverAdozizez.getValue(), 8);
            std::memcpy(id.firmware, oid.VFirmwareLG.getValue(), 2);
            const std::string text = std::to_string(u16_of(oid.VFirmwareLG));
            std::snprintf(id.firmware_text, sizeof(id.firmware_text), "%s", text.c_str());
            id.loader = static_cast<std::uint16_t>(u16_of(oid.ViLoaderLG));
        } else {
            CMD_LG_S2_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(record, oid, oid.Request());
            if (status != LG_OK) return status;
            std::memcpy(id.identifier, oid.IDDaverAdozizez.getValue(), 8);
            std::memcpy(id.sam_id, oid.SamID.getValue(), 8);
            std::memcpy(id.firmware, oid.VersionFirmwareLG.getValue(), 2);
            const std::string text = oid.getVersionFirmware();
            std::snprintf(id.firmware_text, sizeof(id.firmware_text), "%s", text.c_str());
            id.loader = static_cast<std::uint16_t>(u16_of(oid.VersioniLoaderLG));
            id.state = static_cast<std::uint8_t>(oid.getEstadoLG());
        }
        *out = id;
        return LG_OK;
    });
}

lg_status lg_timestamp(lg_device* dev, std::uint8_t* stamp) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (stamp == nullptr) return bad_argument(dev, "stamp must not be NULL");
    if (dev->generation != 2)
        return bad_argument(dev, "the time stamp needs a second-generation device");
    return exchange(dev, Kind::other, [&](Outcome& out) {
        CMD_LG_S2_VLG vlg;
        prepare(dev, vlg);
        const lg_status status = judge(out, vlg, vlg.Request());
        if (status == LG_OK) std::memcpy(stamp, vlg.TimeStamp.getValue(), LG_TIMESTAMP_SIZE);
        return status;
    });
}

lg_status lg_init_working_key(lg_device* dev, std::uint8_t* kcv) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    return exchange(dev, Kind::working_key, [&](Outcome& out) {
        CMD_LG_IWK iwk;
        prepare(dev, iwk);
        const lg_status status = judge(out, iwk, iwk.Request());
        if (status == LG_OK && kcv != nullptr)
            lg::detail::key_check_value(
                static_cast<const unsigned char*>(iwk.WkLPInicial.getValue()), kcv);
        return status;
    });
}

lg_status lg_card_power_on(lg_device* dev, std::uint8_t* atr, std::size_t capacity,
                           std::size_t* atr_len) {
    return atr_action(dev, 1, 0, atr, capacity, atr_len);
}

lg_status lg_card_warm_reset(lg_device* dev, std::uint8_t* atr, std::size_t capacity,
                             std::size_t* atr_len) {
    return atr_action(dev, 2, 0, atr, capacity, atr_len);
}

lg_status lg_card_cold_reset(lg_device* dev, std::uint32_t parameter, std::uint8_t* atr,
                             std::size_t capacity, std::size_t* atr_len) {
    return atr_action(dev, 3, parameter, atr, capacity, atr_len);
}

lg_status lg_card_power_off(lg_device* dev) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    return exchange(dev, Kind::card, [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        out.answer_len = 0;
        return judge(out, card, card.Deactivate());
    });
}

lg_status lg_card_apdu(lg_device* dev, const std::uint8_t* apdu, std::size_t apdu_len,
                       std::uint8_t* response, std::size_t capacity, std::size_t* response_len,
                       std::uint16_t* sw) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    const char* bad = nullptr;
    if (apdu == nullptr || response == nullptr || response_len == nullptr || sw == nullptr)
        bad = "apdu, response, response_len and sw must not be NULL";
    else if (apdu_len < LG_APDU_MIN || apdu_len > LG_APDU_MAX)
        bad = "an APDU has 4 to 285 bytes";
    else if (capacity == 0)
        bad = "capacity must not be 0";
    if (bad != nullptr) return bad_argument(dev, bad);
    return exchange(dev, Kind::card, [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        out.answer_len = 0;
        unsigned char command[LG_APDU_MAX];  // Apdu takes a mutable buffer
        std::memcpy(command, apdu, apdu_len);
        unsigned char scratch[kCampoCapacity];  // Apdu copies up to the answer's length
        unsigned short scratch_len = 0;
        unsigned short word = 0;
        card.Apdu(command, static_cast<unsigned short>(apdu_len), scratch, scratch_len, word);
        // Apdu's own result also says no for a card's refusal; the exchange itself succeeded
        // when the device said 9000 and nothing went wrong on the way.
        const bool exchanged = card.CAR == 0x9000 && card.errorString.empty();
        const lg_status status = judge(out, card, exchanged);
        if (status != LG_OK) return status;
        if (u16_of(card.answerLen) < 2) {
            out.error_text = "the card's answer carries no status word";
            return finish(out, LG_NO_ANSWER);
        }
        *sw = word;
        keep_answer(out, scratch, scratch_len);
        return hand_out(out, response, capacity, response_len);
    });
}

lg_status lg_last_answer(lg_device* dev, std::uint8_t* data, std::size_t capacity,
                         std::size_t* len) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (data == nullptr || len == nullptr)
        return bad_argument(dev, "data and len must not be NULL");
    if (capacity == 0) return bad_argument(dev, "capacity must not be 0");
    try {
        Outcome& out = dev->mine();
        begin(out);
        return hand_out(out, data, capacity, len);
    } catch (...) {
        return LG_NO_ANSWER;  // no memory for this thread's record: it never had an answer
    }
}

lg_status lg_last_outcome(lg_device* dev, lg_outcome* out) {
    if (dev == nullptr || out == nullptr) return LG_BAD_ARGUMENT;
    const Outcome* mine = nullptr;
    try {
        mine = dev->find_mine();
    } catch (...) {
        // A lock that cannot be taken reads as no call made.
    }
    static const char kNone[] = "";
    out->error_text = mine != nullptr ? mine->error_text.c_str() : kNone;
    out->os_error_text = mine != nullptr ? mine->os_error_text.c_str() : kNone;
    out->status = mine != nullptr ? mine->status : LG_OK;
    out->os_error = mine != nullptr ? mine->os_error : 0;
    out->result_code = mine != nullptr ? mine->result_code : 0;
    out->answer_received = (mine != nullptr && mine->answer_received) ? 1 : 0;
    out->delivery = mine != nullptr ? mine->delivery : std::uint8_t{LG_NOT_SENT};
    return LG_OK;
}

const char* lg_result_text(std::uint16_t code, int generation) {
    try {
        const CANCodes& codes = CANCodes::getInstance();
        // Both views end in a NUL: they are the tables' own strings or a literal.
        return (generation == 1 ? codes.text_of(code) : codes.text_of_s2(code)).data();
    } catch (...) {
        return "";
    }
}

void lg_set_trace(lg_trace_fn fn, void* user) {
    try {
        lg::detail::set_trace_callback(fn, user);
    } catch (...) {
        // Only the first use can fail (out of memory); standard output stays the sink.
    }
}

lg_status lg_set_trace_file(const char* path) {
    std::string& why = t_trace_error;
    try {
        why.clear();
        if (path != nullptr && *path == '\0') {
            why = "the path is empty";
            return LG_BAD_ARGUMENT;
        }
        return lg::detail::set_trace_file(path, why) ? LG_OK : LG_NO_ANSWER;
    } catch (...) {
        return LG_NO_ANSWER;  // no memory: the trace stays where it was
    }
}

const char* lg_last_trace_error(void) {
    return t_trace_error.c_str();
}

const char* lg_trace_port(void) {
    const char* port = lg::detail::trace_port;
    return port != nullptr ? port : "";
}

const char* lg_version(void) {
    return LGDRIVER_VERSION;
}

}  // extern "C"
