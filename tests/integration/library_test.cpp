// The library against lgsim over a real pseudo-terminal: the tour of every command with the key
// moving after each exchange on both ends, and each fault the device can inject, with the
// library's outcome and its recovery on the next command.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <lgdriver/lgdriver.h>

#include "sim_process.h"

namespace {

using Json = nlohmann::json;

// The library traces on standard output; f runs with that trace captured.
template <class F>
std::string traced(F&& f) {
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    f();
    std::cout.rdbuf(old);
    return out.str();
}

// Key check values of the keys the library deciphered with, in order.
std::vector<std::string> host_kcvs(const std::string& trace) {
    static const std::regex line("LG_WKLP KCV ([0-9A-F]{6})");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line);
         it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::vector<unsigned char> unhex(const std::string& text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A process that has no working key fetches one before its next command. A command on a port
// that cannot be opened fails, and leaves the process in that state whatever came before.
void forget_working_key() {
    CMD_LG_S2_OID oid;
    oid.setPortName("/nonexistent/lgsim-port");
    traced([&] { oid.Request(); });
}

// ECHO (CLA 80, INS EE) of data, as a short APDU, or an extended one beyond 255 bytes.
std::vector<unsigned char> echo_apdu(const std::vector<unsigned char>& data) {
    const bool extended = data.size() > 255;
    std::vector<unsigned char> apdu(4 + (extended ? 3 : 1) + data.size());
    apdu[0] = 0x80;  // CLA, INS, P1, P2
    apdu[1] = 0xEE;
    if (extended) {
        apdu[5] = static_cast<unsigned char>(data.size() >> 8);
        apdu[6] = static_cast<unsigned char>(data.size() & 0xFF);
    } else {
        apdu[4] = static_cast<unsigned char>(data.size());
    }
    std::copy(data.begin(), data.end(), apdu.end() - static_cast<std::ptrdiff_t>(data.size()));
    return apdu;
}

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

struct ApduResult {
    bool ok = false;
    std::vector<unsigned char> response;
    unsigned short sw = 0;
    std::string trace;
};

const char* const kAtr = "3B084C4753494D303031";
const char* const kAid = "F04C4753494D01";

class LibraryOverLgsim : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--atr", kAtr, "--aid", kAid});
        sim_ = std::make_unique<lg::test::SimProcess>(std::move(args));
        std::string err;
        ASSERT_TRUE(sim_->start(err)) << err;
        forget_working_key();
    }
    template <class C>
    C& on_port(C& command) {
        command.setPortName(sim_->port());
        return command;
    }
    // Runs f with the library's trace captured. With settle, waits until lgsim has logged every
    // exchange the library started (one "Abriendo " line each): lgsim logs an exchange once it
    // has the host's answer, and that answer must reach it before the host's next command
    // flushes the line.
    template <class F>
    std::string run(F&& f, bool settle = true) {
        const std::string trace = traced(std::forward<F>(f));
        sent_ += count_of(trace, "Abriendo ");
        if (settle) {
            EXPECT_TRUE(sim_->wait_entries(sent_, 3000)) << sim_->stderr_text();
        }
        return trace;
    }
    ApduResult apdu(CMD_LG_ADS& ads, std::vector<unsigned char> command, bool settle = true) {
        ApduResult r;
        unsigned char response[300] = {};
        unsigned short len = 0;
        r.trace = run(
            [&] {
                r.ok = ads.Apdu(command.data(), static_cast<unsigned short>(command.size()),
                                response, len, r.sw);
            },
            settle);
        r.response.assign(response, response + std::min<std::size_t>(len, sizeof(response)));
        return r;
    }
    std::vector<Json> log() { return sim_->all_entries(); }

    std::unique_ptr<lg::test::SimProcess> sim_;
    std::size_t sent_ = 0;
};

TEST_F(LibraryOverLgsim, TourOfEveryCommandWithTheKeyMovingInStepOnBothEnds) {
    start({"--id", "0102030405060708", "--firmware", "1.2R3", "--loader", "0201", "--state", "5",
           "--sam-id", "A1A2A3A4A5A6A7A8", "--timestamp", "20250131235959"});
    std::string trace;

    // The first command of the process fetches the working key by itself.
    CMD_LG_S2_OID oid;
    bool ok = false;
    const std::string first = run([&] { ok = on_port(oid).Request(); });
    trace += first;
    ASSERT_TRUE(ok) << oid.getErrorString();
    EXPECT_EQ(count_of(first, "Abriendo "), 2u);
    auto entries = log();
    EXPECT_EQ(entries[0]["command"], "84");
    EXPECT_EQ(entries[1]["command"], "83");
    EXPECT_EQ(oid.IDDaverAdozizez.getValueStrHexa(), "0102030405060708");
    EXPECT_EQ(oid.getVersionFirmware(), "1.2R3");
    EXPECT_EQ(oid.VersioniLoaderLG.getValueStrHexa(), "0201");
    EXPECT_EQ(oid.getEstadoLG(), 5);
    EXPECT_EQ(oid.SamID.getValueStrHexa(), "a1a2a3a4a5a6a7a8");

    CMD_LG_S2_VLG vlg;
    trace += run([&] { ok = on_port(vlg).Request(); });
    ASSERT_TRUE(ok) << vlg.getErrorString();
    EXPECT_EQ(vlg.TimeStamp.getValueStrHexa(), "20250131235959");

    // An explicit key fetch is never preceded by an automatic one.
    CMD_LG_IWK iwk;
    const std::string explicit_fetch = run([&] { ok = on_port(iwk).Request(); });
    trace += explicit_fetch;
    ASSERT_TRUE(ok) << iwk.getErrorString();
    EXPECT_EQ(count_of(explicit_fetch, "Abriendo "), 1u);

    CMD_LG_ADS ads;
    on_port(ads);
    unsigned char atr[256] = {};
    unsigned char atr_len = 0;
    trace += run([&] { ok = ads.Activate(atr, atr_len); });
    ASSERT_TRUE(ok) << ads.getErrorString();
    EXPECT_EQ(std::vector<unsigned char>(atr, atr + atr_len), unhex(kAtr));

    std::vector<unsigned char> select = {0x00, 0xA4, 0x04, 0x00, 0x07};
    const auto aid = unhex(kAid);
    select.insert(select.end(), aid.begin(), aid.end());
    auto r = apdu(ads, select);
    trace += r.trace;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_TRUE(r.response.empty());

    select.back() ^= 0xFF;  // an application the card does not have
    r = apdu(ads, select);
    trace += r.trace;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.sw, 0x6A82);
    EXPECT_EQ(ads.getCAR(), 0x9000);

    r = apdu(ads, {0x00, 0x84, 0x00, 0x00, 0x08});  // GET CHALLENGE
    trace += r.trace;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.response.size(), 8u);

    // ECHO up to the longest command the frame takes: a 285-byte APDU, whose answer fills
    // the 288 data bytes a response can carry.
    for (std::size_t n : {std::size_t{1}, std::size_t{200}, std::size_t{278}}) {
        SCOPED_TRACE(n);
        const auto data = pattern(n, static_cast<unsigned>(n));
        const auto command = echo_apdu(data);
        EXPECT_LE(command.size(), 285u);
        r = apdu(ads, command);
        trace += r.trace;
        EXPECT_TRUE(r.ok) << ads.getErrorString();
        EXPECT_EQ(r.response, data);
    }

    std::fill(std::begin(atr), std::end(atr), 0);
    trace += run([&] { ok = ads.WarmReset(atr, atr_len); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::vector<unsigned char>(atr, atr + atr_len), unhex(kAtr));
    std::fill(std::begin(atr), std::end(atr), 0);
    trace += run([&] { ok = ads.ColdReset(0xA1B2, atr, atr_len); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::vector<unsigned char>(atr, atr + atr_len), unhex(kAtr));
    trace += run([&] { ok = ads.Deactivate(); });
    EXPECT_TRUE(ok);

    // An unpowered card: the device refuses with its own result code.
    r = apdu(ads, {0x00, 0x84, 0x00, 0x00, 0x08});
    trace += r.trace;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ads.getCAR(), 0x9FF8);

    entries = log();
    ASSERT_EQ(entries.size(), 15u);
    EXPECT_EQ(entries[14]["response"].get<std::string>().substr(8, 4), "0000");  // no data
    // Every exchange accepted on both ends, the key moving after each, never repeating.
    std::set<std::string> keys;
    std::vector<std::string> device_kcvs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].dump());
        EXPECT_EQ(entries[i]["accept"], "ACK");
        EXPECT_EQ(entries[i]["host"], "ACK");
        EXPECT_TRUE(entries[i]["fault"].is_null());
        if (i > 0) {
            EXPECT_EQ(entries[i]["kcv_before"], entries[i - 1]["kcv_after"]);
        }
        EXPECT_TRUE(keys.insert(entries[i]["kcv_after"].get<std::string>()).second);
        // The host deciphers (and traces its key) for each enciphered answer that has data.
        if (entries[i]["command"] == "8E" && entries[i]["result"] == "9000") {
            device_kcvs.push_back(entries[i]["kcv_before"]);
        }
    }
    EXPECT_EQ(device_kcvs.size(), 10u);
    EXPECT_EQ(host_kcvs(trace), device_kcvs);
}

TEST_F(LibraryOverLgsim, FirstGenerationIdentificationAndAnUnknownCommand) {
    start({"--generation", "1", "--id", "1112131415161718", "--firmware", "0A01", "--loader",
           "0302"});
    CMD_LG_OID oid;
    bool ok = false;
    run([&] { ok = on_port(oid).Request(); });
    ASSERT_TRUE(ok) << oid.getErrorString();
    EXPECT_EQ(oid.IDDaverAdozizez.getValueStrHexa(), "1112131415161718");
    EXPECT_EQ(oid.VFirmwareLG.getValueStrHexa(), "0a01");
    EXPECT_EQ(oid.ViLoaderLG.getValueStrHexa(), "0302");

    // A first-generation device does not know the time stamp command: a device result, so the
    // key stays in step and the next command needs no new one.
    CMD_LG_S2_VLG vlg;
    run([&] { ok = on_port(vlg).Request(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(vlg.getCAR(), 0x9001);
    CMD_LG_ADS ads;
    unsigned char atr[256];
    unsigned char atr_len = 0;
    run([&] { ok = on_port(ads).Activate(atr, atr_len); });
    EXPECT_TRUE(ok) << ads.getErrorString();
    const auto entries = log();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2]["result"], "9001");
    EXPECT_EQ(entries[2]["host"], "ACK");
    EXPECT_EQ(entries[3]["command"], "8E");
}

TEST_F(LibraryOverLgsim, KeepsThePortOpenBetweenCommandsWhenAskedTo) {
    start({});
    CMD_LG_ADS ads;
    on_port(ads).setAutomaticClose(false);
    unsigned char atr[256];
    unsigned char atr_len = 0;
    bool ok = false;
    run([&] { ok = ads.Activate(atr, atr_len); });
    ASSERT_TRUE(ok) << ads.getErrorString();
    for (unsigned i = 0; i < 3; ++i) {
        const auto data = pattern(16 + i, i);
        const auto r = apdu(ads, echo_apdu(data));
        EXPECT_TRUE(r.ok) << ads.getErrorString();
        EXPECT_EQ(r.response, data);
    }
    EXPECT_EQ(log().size(), 5u);
}

// One fault of the device, what the library makes of it, and its recovery.
struct FaultCase {
    const char* fault;
    bool ok;             // Request's result
    int car;             // getCAR()
    const char* error;   // getErrorString() of a fresh command object
    const char* accept;  // what the device answered to the request
    const char* host;    // the host's answer to the response; nullptr: no response was sent
    bool refetch;        // the next command fetches a new working key first
};

const char* const kNoAck = "Error - No se recibio la aceptacion del LG";
const char* const kNak = "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg";
const char* const kShort = "Error - Respuesta del LG es menor a la minima. iRspLen: 0";
const char* const kFormat = "Error - Formato invalido del mensaje de respuesta del LG";
const char* const kFirmware = "[[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]";

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.fault;
}

class FaultOverLgsim : public LibraryOverLgsim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultOverLgsim, GivesTheLibrarysOutcomeAndTheNextCommandRecovers) {
    const FaultCase& c = GetParam();
    start({});
    // A key in place and the card powered, so that the fault hits the command itself.
    CMD_LG_ADS setup;
    unsigned char atr[256];
    unsigned char atr_len = 0;
    bool ok = false;
    run([&] { ok = on_port(setup).Activate(atr, atr_len); });
    ASSERT_TRUE(ok) << setup.getErrorString();
    const std::size_t before = log().size();

    ASSERT_TRUE(sim_->push(c.fault));
    // ECHO of 4 bytes: an 8-byte enciphered answer (length, 4 bytes, status word).
    CMD_LG_ADS faulty;
    // A host that answers nothing leaves lgsim waiting for its answer until the next request,
    // so there is nothing to wait for; after a hang-up lgsim logs once it is back on the line.
    const bool answers = c.host == nullptr || std::string(c.host) != "none";
    const auto r = apdu(on_port(faulty), echo_apdu({1, 2, 3, 4}), answers);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(faulty.getCAR(), c.car);
    EXPECT_EQ(faulty.getErrorString(), c.error);

    CMD_LG_ADS next;
    const auto again = apdu(on_port(next), echo_apdu({5, 6, 7, 8}));
    EXPECT_TRUE(again.ok) << next.getErrorString();
    EXPECT_EQ(again.response, std::vector<unsigned char>({5, 6, 7, 8}));

    const auto entries = log();
    ASSERT_EQ(entries.size(), before + (c.refetch ? 3 : 2));
    const Json& hit = entries[before];
    EXPECT_EQ(hit["fault"], c.fault);
    EXPECT_EQ(hit["accept"], c.accept);
    if (c.host == nullptr) {
        EXPECT_TRUE(hit["host"].is_null()) << hit.dump();
    } else {
        EXPECT_EQ(hit["host"], std::string(c.host)) << hit.dump();
    }
    if (c.refetch) {
        EXPECT_EQ(entries[before + 1]["command"], "84");
    }
    const Json& recovered = entries.back();
    EXPECT_EQ(recovered["command"], "8E");
    EXPECT_EQ(recovered["host"], "ACK");
    EXPECT_EQ(host_kcvs(again.trace), std::vector<std::string>{recovered["kcv_before"]});
}

// Time-outs of one second are real here: silent and short_header wait them out.
const FaultCase kFaultCases[] = {
    {"nak", false, 0xFFFF, kNak, "NAK", nullptr, true},
    {"silent", false, 5, kNoAck, "none", nullptr, true},
    {"garbage_ack", false, 5, kNoAck, "A5", nullptr, true},
    {"short_header", false, 3, kShort, "ACK", "NAK", true},
    {"bad_stx", false, 3, kShort, "ACK", "NAK", true},
    {"wrong_echo", false, 4, kFormat, "ACK", "NAK", true},
    {"bad_length", false, 4, kFormat, "ACK", "NAK", true},
    {"bad_etx", false, 4, kFormat, "ACK", "NAK", true},
    {"bad_crc", false, 0x9000, "No se que paso", "ACK", "NAK", true},
    {"odd_cipher_len", false, 0x9000, "Error - DataRespLen: 7", "ACK", "none", true},
    {"result=0x9FF2", false, 0x9FF2, "", "ACK", "ACK", false},
    {"firmware", false, 0x9009, kFirmware, "ACK", "ACK", false},
    {"huge_length", false, 3, kShort, "ACK", "NAK", true},
    {"delay_ms=200", true, 0x9000, "", "ACK", "ACK", false},
    {"desync", false, 0x9000, "No se que paso", "ACK", "NAK", true},
    {"disconnect", false, 5, kNoAck, "hangup", nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(EachFault, FaultOverLgsim, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.fault;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) {
                                     return !std::isalnum(static_cast<unsigned char>(ch));
                                 },
                                 '_');
                             return name;
                         });

}  // namespace
