// The C interface over the command classes: the only C-linkage layer of the library. Each call
// checks its arguments before the device is touched, runs the same command objects a C++ host
// would (so that the device, the trace and the key evolve exactly alike), judges the outcome
// and copies the answer out into the caller's buffers. Nothing thrown gets past it.
#include "lgdriver/lgdriver_c.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "lgdriver/codes/CANCodes.h"
#include "lgdriver/command/KeyManager.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/commands/CMD_LG_ADS.h"
#include "lgdriver/commands/CMD_LG_IWK.h"
#include "lgdriver/commands/CMD_LG_OID.h"
#include "lgdriver/commands/CMD_LG_S2_IWK.h"
#include "lgdriver/commands/CMD_LG_S2_OID.h"
#include "lgdriver/commands/CMD_LG_S2_VLG.h"
#include "lgdriver/crypto/cipher.h"
#include "lgdriver/version.h"

struct lg_device {
    lg_device(std::string p, int g) : port(std::move(p)), generation(g) {}

    std::mutex mutex;  // the handle's own state; taken before the exchange lock
    const std::string port;
    const int generation;
    bool keep_open = false;
    // The card commands' object: with keep_open it holds the port from one to the next.
    CMD_LG_ADS card;

    // The last call's outcome.
    lg_status status = LG_OK;
    std::uint16_t result_code = 0;
    bool answer_received = false;
    std::int32_t os_error = 0;
    std::string error_text;
    std::string os_error_text;

    // The card bytes of the last answered card command, for a caller whose buffer was short.
    unsigned char answer[LG_ANSWER_MAX] = {};
    std::size_t answer_len = 0;
};

namespace {

// The working key is one for the process and moves after every exchange: exchanges of all
// handles run one at a time.
std::mutex& exchange_mutex() {
    static std::mutex m;
    return m;
}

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

void begin(lg_device* dev) {
    dev->status = LG_OK;
    dev->result_code = 0;
    dev->answer_received = false;
    dev->os_error = 0;
    dev->error_text.clear();
    dev->os_error_text.clear();
}

lg_status finish(lg_device* dev, lg_status status) {
    dev->status = status;
    return status;
}

lg_status bad_argument(lg_device* dev, const char* why) {
    begin(dev);
    dev->error_text = why;
    return finish(dev, LG_BAD_ARGUMENT);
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
    // The library never clears it; cleared here, a text after Request belongs to this Request.
    command.errorString.clear();
}

lg_status judge(lg_device* dev, Command& command, lg_status status) {
    dev->result_code = command.CAR;
    dev->answer_received = command.reciveAnswer;
    dev->error_text = command.errorString;
    if (status == LG_NO_ANSWER) {
        dev->os_error = command.lastError();
        dev->os_error_text = command.lastErrorText();
    }
    return finish(dev, status);
}

lg_status judge(lg_device* dev, Command& command, bool ok) {
    return judge(dev, command, classify(ok, command.CAR, command.errorString));
}

// Fetches the working key the way the transaction would by itself, but here, so that a failure
// is reported with its command's own reason (the port's OS error among it).
bool ensure_key(lg_device* dev, lg_status& status) {
    if (lg::detail::workingKeyReady) return true;
    dev->card.closePort();  // the initialisation opens the same port
    CMD_LG_S2_IWK init;
    prepare(dev, init);
    const bool ok = init.Request();
    if (ok) return true;
    status = judge(dev, init, ok);
    return false;
}

enum class Kind { card, other, working_key };

// Runs one device operation under the handle's and the exchange's locks, after the working key
// is ready (a working-key command fetches one itself). A card operation may keep the port open
// afterwards; any other releases it first.
template <class Op>
lg_status exchange(lg_device* dev, Kind kind, Op&& op) {
    std::lock_guard<std::mutex> own(dev->mutex);
    try {
        std::lock_guard<std::mutex> line(exchange_mutex());
        begin(dev);
        if (g_holder != dev) release_held_port();
        if (kind != Kind::card) {
            dev->card.closePort();
            g_holder = nullptr;
        }
        lg_status status = LG_OK;
        if (kind == Kind::working_key || ensure_key(dev, status)) status = op();
        g_holder = (dev->keep_open && dev->card.isOpened()) ? dev : nullptr;
        return status;
    } catch (const std::bad_alloc&) {
        begin(dev);
        dev->error_text = "out of memory";
    } catch (const std::exception& e) {
        begin(dev);
        dev->error_text = e.what();
    } catch (...) {
        begin(dev);
        dev->error_text = "unexpected failure";
    }
    return finish(dev, LG_NO_ANSWER);
}

unsigned u16_of(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return static_cast<unsigned>(v[0] | (v[1] << 8));
}

void keep_answer(lg_device* dev, const unsigned char* data, std::size_t len) {
    dev->answer_len = std::min<std::size_t>(len, sizeof(dev->answer));
    if (dev->answer_len != 0) std::memcpy(dev->answer, data, dev->answer_len);
}

// Copies what the device answered into the caller's buffer, or says how much room it needs.
lg_status hand_out(lg_device* dev, const unsigned char* data, std::size_t len, std::uint8_t* out,
                   std::size_t capacity, std::size_t* out_len) {
    *out_len = len;
    if (len > capacity) {
        dev->error_text = "the answer does not fit the buffer";
        return finish(dev, LG_BUFFER_TOO_SMALL);
    }
    if (len != 0) std::memcpy(out, data, len);
    return finish(dev, LG_OK);
}

// Power on (1), warm reset (2), cold reset (3) with the ATR the card answers.
lg_status atr_action(lg_device* dev, int action, std::uint32_t parameter, std::uint8_t* atr,
                     std::size_t capacity, std::size_t* atr_len) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (atr == nullptr || atr_len == nullptr) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, "atr and atr_len must not be NULL");
    }
    if (capacity == 0) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, "capacity must not be 0");
    }
    return exchange(dev, Kind::card, [&] {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        dev->answer_len = 0;
        unsigned char scratch[256];  // what the action methods copy: at most 255 bytes
        unsigned char scratch_len = 0;
        bool ok = false;
        if (action == 1) ok = card.Activate(scratch, scratch_len);
        if (action == 2) ok = card.WarmReset(scratch, scratch_len);
        if (action == 3) ok = card.ColdReset(parameter, scratch, scratch_len);
        const lg_status status = judge(dev, card, ok);
        if (status != LG_OK) return status;
        // The whole answer, not only the low 8 bits of its length that the methods give.
        const auto* data = static_cast<const unsigned char*>(card.DataOut.getValue());
        keep_answer(dev, data, u16_of(card.answerLen));
        return hand_out(dev, dev->answer, dev->answer_len, atr, capacity, atr_len);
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
    {
        std::lock_guard<std::mutex> line(exchange_mutex());
        if (g_holder == dev) g_holder = nullptr;
        dev->card.closePort();
    }
    delete dev;
}

lg_status lg_set_keep_open(lg_device* dev, int keep_open) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    std::lock_guard<std::mutex> own(dev->mutex);
    begin(dev);
    dev->keep_open = keep_open != 0;
    if (!dev->keep_open) {
        std::lock_guard<std::mutex> line(exchange_mutex());
        if (g_holder == dev) g_holder = nullptr;
        dev->card.closePort();
    }
    return finish(dev, LG_OK);
}

lg_status lg_identify(lg_device* dev, lg_identity* out) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (out == nullptr) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, "out must not be NULL");
    }
    return exchange(dev, Kind::other, [&] {
        lg_identity id{};
        id.generation = static_cast<std::uint8_t>(dev->generation);
        if (dev->generation == 1) {
            CMD_LG_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(dev, oid, oid.Request());
            if (status != LG_OK) return status;
            std::memcpy(id.identifier, oid.IDDaverAdozizez.getValue(), 8);
            std::memcpy(id.firmware, oid.VFirmwareLG.getValue(), 2);
            const std::string text = std::to_string(u16_of(oid.VFirmwareLG));
            std::snprintf(id.firmware_text, sizeof(id.firmware_text), "%s", text.c_str());
            id.loader = static_cast<std::uint16_t>(u16_of(oid.ViLoaderLG));
        } else {
            CMD_LG_S2_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(dev, oid, oid.Request());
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
    if (stamp == nullptr) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, "stamp must not be NULL");
    }
    if (dev->generation != 2) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, "the time stamp needs a second-generation device");
    }
    return exchange(dev, Kind::other, [&] {
        CMD_LG_S2_VLG vlg;
        prepare(dev, vlg);
        const lg_status status = judge(dev, vlg, vlg.Request());
        if (status == LG_OK) std::memcpy(stamp, vlg.TimeStamp.getValue(), LG_TIMESTAMP_SIZE);
        return status;
    });
}

lg_status lg_init_working_key(lg_device* dev, std::uint8_t* kcv) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    return exchange(dev, Kind::working_key, [&] {
        CMD_LG_IWK iwk;
        prepare(dev, iwk);
        const lg_status status = judge(dev, iwk, iwk.Request());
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
    return exchange(dev, Kind::card, [&] {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        dev->answer_len = 0;
        return judge(dev, card, card.Deactivate());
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
    if (bad != nullptr) {
        std::lock_guard<std::mutex> own(dev->mutex);
        return bad_argument(dev, bad);
    }
    return exchange(dev, Kind::card, [&] {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
        card.setAutomaticClose(!dev->keep_open);
        dev->answer_len = 0;
        unsigned char command[LG_APDU_MAX];  // Apdu takes a mutable buffer
        std::memcpy(command, apdu, apdu_len);
        unsigned char scratch[kCampoCapacity];  // Apdu copies up to the answer's length
        unsigned short scratch_len = 0;
        unsigned short word = 0;
        card.Apdu(command, static_cast<unsigned short>(apdu_len), scratch, scratch_len, word);
        // Apdu's own result also says no for a card's refusal; the exchange itself succeeded
        // when the device said 9000 and nothing went wrong on the way.
        const bool exchanged = card.CAR == 0x9000 && card.errorString.empty();
        const lg_status status = judge(dev, card, exchanged);
        if (status != LG_OK) return status;
        if (u16_of(card.answerLen) < 2) {
            dev->error_text = "the card's answer carries no status word";
            return finish(dev, LG_NO_ANSWER);
        }
        *sw = word;
        keep_answer(dev, scratch, scratch_len);
        return hand_out(dev, dev->answer, dev->answer_len, response, capacity, response_len);
    });
}

lg_status lg_last_answer(lg_device* dev, std::uint8_t* data, std::size_t capacity,
                         std::size_t* len) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    std::lock_guard<std::mutex> own(dev->mutex);
    if (data == nullptr || len == nullptr)
        return bad_argument(dev, "data and len must not be NULL");
    if (capacity == 0) return bad_argument(dev, "capacity must not be 0");
    begin(dev);
    return hand_out(dev, dev->answer, dev->answer_len, data, capacity, len);
}

lg_status lg_last_outcome(lg_device* dev, lg_outcome* out) {
    if (dev == nullptr || out == nullptr) return LG_BAD_ARGUMENT;
    std::lock_guard<std::mutex> own(dev->mutex);
    out->error_text = dev->error_text.c_str();
    out->os_error_text = dev->os_error_text.c_str();
    out->status = dev->status;
    out->os_error = dev->os_error;
    out->result_code = dev->result_code;
    out->answer_received = dev->answer_received ? 1 : 0;
    out->reserved = 0;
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

const char* lg_version(void) {
    return LGDRIVER_VERSION;
}

}  // extern "C"
