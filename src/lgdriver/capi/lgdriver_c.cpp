// The C interface's operations over the command classes: the only C-linkage layer of the
// library. Each call checks its arguments before the device is touched, runs the same command
// objects a C++ host would (so that the device, the trace and the key evolve exactly alike) as
// one exchange (exchange.h: the handle's turn, the device's lock, line and key), and copies the
// answer out into the caller's buffers. Nothing thrown gets past it.
#include "lgdriver/lgdriver_c.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "lgdriver/capi/exchange.h"
#include "lgdriver/capi/handle.h"
#include "lgdriver/capi/statistics.h"
#include "lgdriver/codes/CANCodes.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/commands/CMD_LG_ADS.h"
#include "lgdriver/commands/CMD_LG_IWK.h"
#include "lgdriver/commands/CMD_LG_OID.h"
#include "lgdriver/commands/CMD_LG_S2_OID.h"
#include "lgdriver/commands/CMD_LG_S2_VLG.h"
#include "lgdriver/crypto/cipher.h"
#include "lgdriver/platform/port_identity.h"
#include "lgdriver/version.h"

using lg::detail::bad_argument;
using lg::detail::exchange;
using lg::detail::finish;
using lg::detail::judge;
using lg::detail::Kind;
using lg::detail::LineLoan;
using lg::detail::Outcome;
using lg::detail::PortCounters;
using lg::detail::prepare;
using lg::detail::snapshot;

static_assert(static_cast<int>(lg::detail::Failure::firmware) == LG_FAILURE_FIRMWARE &&
                  static_cast<int>(lg::detail::Failure::nak) == LG_FAILURE_NAK &&
                  lg::detail::kFailures == LG_FAILURE_FIRMWARE + 1,
              "lg_failure numbers the library's failure kinds");

namespace {

// Why this thread's last lg_set_trace_file failed: a reason of the system's or the library's,
// never the path, so this holds it whole. Not a string: nothing thread-local may have a
// destructor (see platform/thread_token.h).
thread_local char t_trace_error[512];

// A statistics record the caller sized: at least its size and last_failure fields.
bool fits(const lg_statistics* out) {
    return out != nullptr && out->size >= offsetof(lg_statistics, port);
}

// Copies as much of the record as the caller's version of it holds.
lg_status deliver(lg_statistics& all, lg_statistics* out) {
    const std::size_t n = std::min<std::size_t>(out->size, sizeof(lg_statistics));
    all.size = static_cast<std::uint32_t>(n);
    std::memcpy(out, &all, n);
    return LG_OK;
}

// Runs a command other than the card object on the handle's line.
bool request_on(lg_device* dev, Command& command) {
    LineLoan loan(dev, command);
    return command.Request();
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
    return exchange(dev, Kind::other, "CMD_LG_ADS", [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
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
    lg::detail::free_handle(dev);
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
    if (keep_open == 0) lg::detail::stop_keeping(dev);
    return out != nullptr ? finish(*out, LG_OK) : LG_OK;
}

lg_status lg_identify(lg_device* dev, lg_identity* out) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    if (out == nullptr) return bad_argument(dev, "out must not be NULL");
    const char* const command = dev->generation == 1 ? "CMD_LG_OID" : "CMD_LG_S2_OID";
    return exchange(dev, Kind::other, command, [&](Outcome& record) {
        lg_identity id{};
        id.generation = static_cast<std::uint8_t>(dev->generation);
        if (dev->generation == 1) {
            CMD_LG_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(record, oid, request_on(dev, oid));
            if (status != LG_OK) return status;
            std::memcpy(id.identifier, oid.IDDaverAdozizez.getValue(), 8);
            std::memcpy(id.firmware, oid.VFirmwareLG.getValue(), 2);
            const std::string text = std::to_string(u16_of(oid.VFirmwareLG));
            std::snprintf(id.firmware_text, sizeof(id.firmware_text), "%s", text.c_str());
            id.loader = static_cast<std::uint16_t>(u16_of(oid.ViLoaderLG));
        } else {
            CMD_LG_S2_OID oid;
            prepare(dev, oid);
            const lg_status status = judge(record, oid, request_on(dev, oid));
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
    return exchange(dev, Kind::other, "CMD_LG_S2_VLG", [&](Outcome& out) {
        CMD_LG_S2_VLG vlg;
        prepare(dev, vlg);
        const lg_status status = judge(out, vlg, request_on(dev, vlg));
        if (status == LG_OK) std::memcpy(stamp, vlg.TimeStamp.getValue(), LG_TIMESTAMP_SIZE);
        return status;
    });
}

lg_status lg_init_working_key(lg_device* dev, std::uint8_t* kcv) {
    if (dev == nullptr) return LG_BAD_ARGUMENT;
    return exchange(dev, Kind::working_key, "CMD_LG_IWK", [&](Outcome& out) {
        CMD_LG_IWK iwk;
        prepare(dev, iwk);
        const lg_status status = judge(out, iwk, request_on(dev, iwk));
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
    return exchange(dev, Kind::other, "CMD_LG_ADS", [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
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
    return exchange(dev, Kind::other, "CMD_LG_ADS", [&](Outcome& out) {
        CMD_LG_ADS& card = dev->card;
        prepare(dev, card);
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
            out.failure = lg::detail::Failure::short_answer;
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

lg_failure lg_last_failure(lg_device* dev) {
    if (dev == nullptr) return LG_FAILURE_NONE;
    try {
        const Outcome* mine = dev->find_mine();
        return mine != nullptr ? static_cast<lg_failure>(mine->failure) : LG_FAILURE_NONE;
    } catch (...) {
        return LG_FAILURE_NONE;
    }
}

const char* lg_failure_text(lg_failure failure) {
    const auto value = static_cast<unsigned>(failure);
    if (value >= static_cast<unsigned>(lg::detail::kFailures)) return "";
    return lg::detail::failure_text(static_cast<lg::detail::Failure>(value));
}

lg_status lg_statistics_of(lg_device* dev, lg_statistics* out) {
    if (dev == nullptr || !fits(out)) return LG_BAD_ARGUMENT;
    lg_statistics all{};
    const PortCounters* c = dev->counters.load();
    char name[lg::detail::kPortIdentityCapacity];
    if (c == nullptr) {
        // Before the handle's first exchange: its port's, if another handle has used it.
        if (!lg::detail::port_identity(dev->port.c_str(), name, sizeof(name)))
            std::snprintf(name, sizeof(name), "%s", dev->port.c_str());
        try {
            c = lg::detail::find_counters(name);
        } catch (...) {
            // A lock that cannot be taken reads as no counts yet.
        }
    }
    if (c != nullptr)
        snapshot(*c, all);
    else
        lg::detail::copy_port_name(name, all.port);
    return deliver(all, out);
}

std::size_t lg_statistics_count(void) {
    return lg::detail::counted_ports();
}

lg_status lg_statistics_at(std::size_t index, lg_statistics* out) {
    if (!fits(out)) return LG_BAD_ARGUMENT;
    const PortCounters* c = nullptr;
    try {
        c = lg::detail::counters_at(index);
    } catch (...) {
        // A lock that cannot be taken reads as no such port.
    }
    if (c == nullptr) return LG_BAD_ARGUMENT;
    lg_statistics all{};
    snapshot(*c, all);
    return deliver(all, out);
}

double lg_duration_bound(std::size_t index) {
    return index + 1 < lg::detail::kDurationBuckets ? lg::detail::kDurationBounds[index] : -1.0;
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
    t_trace_error[0] = '\0';
    if (path != nullptr && *path == '\0') {
        lg::detail::copy_text("the path is empty", t_trace_error, sizeof(t_trace_error));
        return LG_BAD_ARGUMENT;
    }
    try {
        std::string why;
        if (lg::detail::set_trace_file(path, why)) return LG_OK;
        lg::detail::copy_text(why.c_str(), t_trace_error, sizeof(t_trace_error));
        return LG_NO_ANSWER;
    } catch (...) {
        return LG_NO_ANSWER;  // no memory: the trace stays where it was
    }
}

const char* lg_last_trace_error(void) {
    return t_trace_error;
}

const char* lg_trace_port(void) {
    const char* port = lg::detail::trace_port;
    return port != nullptr ? port : "";
}

const char* lg_version(void) {
    return LGDRIVER_VERSION;
}

}  // extern "C"
