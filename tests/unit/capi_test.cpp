// The C interface over the scripted line: what each status means, what reaches the caller's
// buffers, and what the handle reports afterwards. The same interface against lgsim, from a
// host written in C, is tests/capi/.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lgdriver/capi/handle.h"
#include "lgdriver/capi/port_state.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/command/trace_sink.h"
#include "lgdriver/lgdriver_c.h"
#include "unit/link_fixture.h"

using namespace lg::test;
namespace fake = lg::fake;

namespace {

// Each test gets a fresh generation-2 handle on "port" and a trace callback that drops every line,
// so exchanges print nothing; the scripted device and fake::line() come from LinkTest, whose SetUp
// runs first and whose TearDown runs last.
class CApiTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        lg_set_trace([](void*, const char*) {}, nullptr);  // quiet
        // "port" is the name lg_trace_port reports while this handle's exchanges run.
        dev = lg_device_new("port", 2);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        // lg_device_free accepts nullptr, so when the ASSERT in SetUp failed and dev stayed null,
        // this still runs without harm.
        lg_device_free(dev);
        lg_set_trace(nullptr, nullptr);
        LinkTest::TearDown();
    }
    // The outcome read here is the calling thread's own for dev; an EXPECT rather than an ASSERT
    // keeps the helper returning, with a zeroed outcome if the read fails.
    lg_outcome outcome() {
        lg_outcome o{};
        EXPECT_EQ(lg_last_outcome(dev, &o), LG_OK);
        return o;
    }
    // The working key, shared with the device, is fetched first.
    void with_key() {
        // The key fetch is a full exchange with the scripted device; its key check value is not
        // looked at here.
        device->expect_working_key(kWk0, kXi0);
        std::uint8_t kcv[LG_KCV_SIZE];
        ASSERT_EQ(lg_init_working_key(dev, kcv), LG_OK);
        // Clearing requests, line events and the open count after the fetch lets each test count
        // only the traffic of its own calls.
        device->requests.clear();
        fake::line().events.clear();
        fake::line().openCount = 0;
    }

    // A card command with keep_open: the handle holds the port afterwards.
    void hold_the_port() {
        with_key();
        ASSERT_EQ(lg_set_keep_open(dev, 1), LG_OK);
        const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
        std::uint8_t buf[8];
        std::size_t len = 0;
        std::uint16_t sw = 0;
        // The card answers two bytes of data followed by the status word 9000, which fits in the
        // 8-byte buffer.
        device->expect(0x9000, card_answer(hex("A1A2 9000")));
        ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
        // Without keep_open the port would be closed again by now, so an open line proves the
        // handle holds it.
        ASSERT_TRUE(fake::line().anyOpen());
    }

    // Owned by the fixture: made in SetUp, freed in TearDown.
    lg_device* dev = nullptr;
};

}  // namespace

// A handle needs a non-empty port name and a generation of 1 or 2; 0 and 3 are both refused.
TEST(CApi, HandlesAreMadeOnlyForAPortAndAGeneration) {
    EXPECT_EQ(lg_device_new(nullptr, 2), nullptr);
    EXPECT_EQ(lg_device_new("", 2), nullptr);
    EXPECT_EQ(lg_device_new("COM5", 0), nullptr);
    EXPECT_EQ(lg_device_new("COM5", 3), nullptr);
    lg_device* one = lg_device_new("COM5", 1);
    EXPECT_NE(one, nullptr);
    lg_device_free(one);
    lg_device_free(nullptr);
}

// One result code can read differently per generation: 0x9316 has a text for generation 1 and is
// unknown for generation 2, while small codes such as 3 have a text of their own.
TEST(CApi, ResultTextsAndVersion) {
    EXPECT_STREQ(lg_result_text(0x9000, 1), "Comando finalizado exitosamente");
    EXPECT_STREQ(lg_result_text(0x9316, 1), "Saldo insuficiente en el LG");
    EXPECT_STREQ(lg_result_text(0x9316, 2), "Código desconocido");
    EXPECT_STREQ(lg_result_text(0x9300, 2), "Hardware no responde");
    EXPECT_STREQ(lg_result_text(3, 2),
                 "Respuesta del LG es menor a la minima longitud de un mensaje");
    EXPECT_STREQ(lg_version(), LGDRIVER_VERSION);
}

// Each case passes exactly one bad argument; every call must fail before any I/O, and the line and
// device are checked untouched only once all cases have run.
TEST_F(CApiTest, BadArgumentsAreRefusedBeforeTheDeviceIsTouched) {
    std::uint8_t buf[300] = {};
    std::size_t len = 0;
    std::uint16_t sw = 0;
    lg_identity id{};
    lg_outcome o{};
    const std::vector<std::uint8_t> four = {0x00, 0xA4, 0x04, 0x00};
    // 286 bytes lies past the longest APDU the interface accepts, and 3 bytes falls short of the
    // four-byte header, so both lengths are refused.
    const std::vector<std::uint8_t> big(286, 0x00);
    // The lambdas capture nothing, so they convert to plain function pointers; the buffers they
    // need reach them through the void* argument.
    struct Case {
        const char* what;
        lg_status (*call)(lg_device*, void*);
    };
    struct Args {
        std::uint8_t* buf;
        std::size_t* len;
        std::uint16_t* sw;
        lg_identity* id;
        lg_outcome* o;
        const std::uint8_t* four;
        const std::uint8_t* big;
    } a{buf, &len, &sw, &id, &o, four.data(), big.data()};
    const Case cases[] = {
        {"identify NULL", [](lg_device* d, void*) { return lg_identify(d, nullptr); }},
        {"timestamp NULL", [](lg_device* d, void*) { return lg_timestamp(d, nullptr); }},
        {"power on NULL atr",
         [](lg_device* d, void* p) {
             return lg_card_power_on(d, nullptr, 10, static_cast<Args*>(p)->len);
         }},
        {"power on NULL len",
         [](lg_device* d, void* p) {
             return lg_card_power_on(d, static_cast<Args*>(p)->buf, 10, nullptr);
         }},
        {"power on capacity 0",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_power_on(d, x->buf, 0, x->len);
         }},
        {"warm reset capacity 0",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_warm_reset(d, x->buf, 0, x->len);
         }},
        {"cold reset NULL atr",
         [](lg_device* d, void* p) {
             return lg_card_cold_reset(d, 0, nullptr, 10, static_cast<Args*>(p)->len);
         }},
        {"apdu NULL",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, nullptr, 4, x->buf, 10, x->len, x->sw);
         }},
        {"apdu of 0 bytes",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->four, 0, x->buf, 10, x->len, x->sw);
         }},
        {"apdu of 3 bytes",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->four, 3, x->buf, 10, x->len, x->sw);
         }},
        {"apdu of 286 bytes",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->big, 286, x->buf, 10, x->len, x->sw);
         }},
        {"apdu NULL response",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->four, 4, nullptr, 10, x->len, x->sw);
         }},
        {"apdu NULL sw",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->four, 4, x->buf, 10, x->len, nullptr);
         }},
        {"apdu capacity 0",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_card_apdu(d, x->four, 4, x->buf, 0, x->len, x->sw);
         }},
        {"last answer NULL",
         [](lg_device* d, void* p) {
             return lg_last_answer(d, nullptr, 10, static_cast<Args*>(p)->len);
         }},
        {"last answer capacity 0",
         [](lg_device* d, void* p) {
             auto* x = static_cast<Args*>(p);
             return lg_last_answer(d, x->buf, 0, x->len);
         }},
    };
    for (const Case& c : cases) {
        // The refusal is also stored as this thread's outcome, with a reason text and no result
        // code, since no device answered.
        EXPECT_EQ(c.call(dev, &a), LG_BAD_ARGUMENT) << c.what;
        const lg_outcome out = outcome();
        EXPECT_EQ(out.status, LG_BAD_ARGUMENT) << c.what;
        EXPECT_STRNE(out.error_text, "") << c.what;
        EXPECT_EQ(out.result_code, 0) << c.what;
    }
    // Every operation refuses a NULL handle.
    EXPECT_EQ(lg_identify(nullptr, &id), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_timestamp(nullptr, buf), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_init_working_key(nullptr, buf), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_card_power_on(nullptr, buf, 10, &len), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_card_warm_reset(nullptr, buf, 10, &len), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_card_cold_reset(nullptr, 0, buf, 10, &len), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_card_power_off(nullptr), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_card_apdu(nullptr, four.data(), 4, buf, 10, &len, &sw), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_last_answer(nullptr, buf, 10, &len), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_last_outcome(nullptr, &o), LG_BAD_ARGUMENT);
    // A valid handle with a NULL output pointer is refused too.
    EXPECT_EQ(lg_last_outcome(dev, nullptr), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_set_keep_open(nullptr, 1), LG_BAD_ARGUMENT);

    // A first-generation device has no time stamp.
    lg_device* gen1 = lg_device_new("port", 1);
    EXPECT_EQ(lg_timestamp(gen1, buf), LG_BAD_ARGUMENT);
    lg_device_free(gen1);

    // SetUp made the handle without fetching a key, so even the key fetch never started: no open
    // and no request.
    EXPECT_EQ(fake::line().openCount, 0);
    EXPECT_TRUE(device->requests.empty());
}

// The generation-2 answer is 21 bytes: identifier, firmware, loader, state and SAM id; this is why
// other tests script Bytes(21, ...) as an identification answer.
TEST_F(CApiTest, IdentityOfBothGenerations) {
    with_key();
    device->expect(0x9000, hex("0102030405060708 0C03 0201 07 1112131415161718"));
    lg_identity id{};
    ASSERT_EQ(lg_identify(dev, &id), LG_OK);
    EXPECT_EQ(Bytes(id.identifier, id.identifier + 8), hex("0102030405060708"));
    EXPECT_EQ(Bytes(id.sam_id, id.sam_id + 8), hex("1112131415161718"));
    EXPECT_EQ(Bytes(id.firmware, id.firmware + 2), hex("0C03"));
    EXPECT_STREQ(id.firmware_text, "1.2R3");
    // The loader bytes 02 01 read low byte first: 0x0102.
    EXPECT_EQ(id.loader, 0x0102);
    EXPECT_EQ(id.state, 7);
    EXPECT_EQ(id.generation, 2);
    // The second byte of a request names the command; later tests check 0x84 for the key fetch and
    // 0x83 for identification.
    EXPECT_EQ(to_hex(device->requests.at(0)), "02 83 00 00 AE 96 03");

    lg_device* gen1 = lg_device_new("port", 1);
    // A generation-1 answer has only identifier, firmware and loader, 12 bytes in all.
    device->expect(0x9000, hex("A1A2A3A4A5A6A7A8 0C03 0100"));
    lg_identity id1;
    // Filling with 0xEE shows that fields a generation-1 answer lacks, such as sam_id and state,
    // are set to zero rather than left as they were.
    std::memset(&id1, 0xEE, sizeof(id1));
    ASSERT_EQ(lg_identify(gen1, &id1), LG_OK);
    EXPECT_EQ(Bytes(id1.identifier, id1.identifier + 8), hex("A1A2A3A4A5A6A7A8"));
    EXPECT_EQ(Bytes(id1.sam_id, id1.sam_id + 8), Bytes(8, 0));
    // The same firmware bytes 0C 03 read low byte first as a number give 0x030C = 780 here, where
    // generation 2 showed "1.2R3".
    EXPECT_STREQ(id1.firmware_text, "780");
    EXPECT_EQ(id1.loader, 1);
    EXPECT_EQ(id1.state, 0);
    EXPECT_EQ(id1.generation, 1);
    lg_device_free(gen1);
}

// No with_key here: the first command itself fetches the key first, so two requests go out, the
// key fetch (0x84) and then the time stamp (0x81).
TEST_F(CApiTest, TheFirstCommandFetchesTheKeyAndKeyCheckValueIsTheMaterials) {
    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, hex("20261213101112"));
    std::uint8_t stamp[LG_TIMESTAMP_SIZE] = {};
    ASSERT_EQ(lg_timestamp(dev, stamp), LG_OK);
    EXPECT_EQ(Bytes(stamp, stamp + 7), hex("20261213101112"));
    ASSERT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(device->requests[0][1], 0x84);
    EXPECT_EQ(device->requests[1][1], 0x81);
    // The key is the device's own, kept by the C interface; the C++ classes' process-wide key is
    // not touched.
    KeyState port_key;
    // The key is filed by the handle's port name and must match what the scripted device holds.
    ASSERT_TRUE(lg::detail::ready_key_of("port", port_key.wk, port_key.xi));
    EXPECT_TRUE(same(port_key, device->keys));
    EXPECT_FALSE(same(library_keys(), device->keys));

    // The roles of kWk0 and kXi0 are swapped, so this second fetch gives the device a different
    // key from the first.
    device->expect_working_key(kXi0, kWk0);
    std::uint8_t kcv[LG_KCV_SIZE] = {};
    ASSERT_EQ(lg_init_working_key(dev, kcv), LG_OK);
    // The key check value must equal the first three bytes of an 8-byte zero block passed through
    // cbc under kXi0.
    const Bytes zero_block = cbc(kXi0.data(), Bytes(8, 0), true);
    EXPECT_EQ(Bytes(kcv, kcv + 3), Bytes(zero_block.begin(), zero_block.begin() + 3));
}

// Both the ATR and APDU responses land in the caller's buffer, with len set to the exact count.
TEST_F(CApiTest, CardAnswersReachTheCallersBuffers) {
    with_key();
    const Bytes atr = hex("3B 08 4C 47 53 49 4D 30 30 31");
    device->expect(0x9000, card_answer(atr));
    std::uint8_t buf[300];
    std::size_t len = 0;
    ASSERT_EQ(lg_card_power_on(dev, buf, sizeof(buf), &len), LG_OK);
    EXPECT_EQ(Bytes(buf, buf + len), atr);

    // A card's refusal is an answer, not a failure.
    device->expect(0x9000, card_answer(hex("6A82")));
    const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    std::uint16_t sw = 0;
    ASSERT_EQ(lg_card_apdu(dev, select, sizeof(select), buf, sizeof(buf), &len, &sw), LG_OK);
    EXPECT_EQ(sw, 0x6A82);
    // The card answered only its status word, so the response part is empty.
    EXPECT_EQ(len, 0u);

    // The longest APDU and the longest response one frame carries.
    const Bytes longest(LG_APDU_MAX, 0x5A);
    // The answer is LG_ANSWER_MAX bytes: LG_ANSWER_MAX - 2 bytes of response plus the two
    // status-word bytes, which go to sw and not into buf.
    Bytes response(LG_ANSWER_MAX - 2, 0x77);
    Bytes answer = response;
    answer.push_back(0x90);
    answer.push_back(0x00);
    device->expect(0x9000, card_answer(answer));
    ASSERT_EQ(lg_card_apdu(dev, longest.data(), longest.size(), buf, sizeof(buf), &len, &sw),
              LG_OK);
    EXPECT_EQ(Bytes(buf, buf + len), response);
    EXPECT_EQ(sw, 0x9000);
    // The longest APDU makes a 288-byte request before encryption, so any change in framing
    // overhead shows up here.
    EXPECT_EQ(device->lastClearRequest.size(), 288u);

    // Powering the card off answers with no data.
    device->expect(0x9000, {});
    EXPECT_EQ(lg_card_power_off(dev), LG_OK);
}

// When the answer does not fit, the call fails without writing anything: len gives the size needed
// (4 for a 3-byte capacity), the 0xEE sentinel survives, and the answer stays retrievable through
// lg_last_answer.
TEST_F(CApiTest, AnAnswerOneByteTooLongForTheBufferIsKeptNotCut) {
    with_key();
    const Bytes atr = hex("3B 02 14 50");
    device->expect(0x9000, card_answer(atr));
    std::uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof(buf));
    std::size_t len = 0;
    EXPECT_EQ(lg_card_power_on(dev, buf, atr.size() - 1, &len), LG_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, atr.size());
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0xEE));
    EXPECT_EQ(outcome().status, LG_BUFFER_TOO_SMALL);
    // The device itself succeeded, so its result code is kept even though the call failed on the
    // caller's buffer.
    EXPECT_EQ(outcome().result_code, 0x9000);
    ASSERT_EQ(lg_last_answer(dev, buf, sizeof(buf), &len), LG_OK);
    EXPECT_EQ(Bytes(buf, buf + len), atr);

    device->expect(0x9000, card_answer(hex("0102030405 9000")));
    const std::uint8_t apdu[] = {0x80, 0xEE, 0x00, 0x00, 0x05};
    std::uint16_t sw = 0;
    std::memset(buf, 0xEE, sizeof(buf));
    // The 5-byte response does not fit in 4: len reports 5 and the status word is still delivered.
    EXPECT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, 4, &len, &sw), LG_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0xEE));
    // lg_last_answer follows the same rule: 4 is refused with len 5, and 5 succeeds.
    EXPECT_EQ(lg_last_answer(dev, buf, 4, &len), LG_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    ASSERT_EQ(lg_last_answer(dev, buf, 5, &len), LG_OK);
    EXPECT_EQ(Bytes(buf, buf + len), hex("0102030405"));
}

// Each row scripts one kind of failure for identification and gives what the outcome must report:
// status, result code, whether an answer came, the error text and the failure kind.
TEST_F(CApiTest, FailuresAreRefusedOrNoAnswerWithTheirReasons) {
    struct Case {
        const char* what;
        std::function<void(FakeDevice&)> script;
        lg_status status;
        std::uint16_t code;
        std::uint8_t answer;
        const char* error;
        lg_failure failure;
    };
    const Case cases[] = {
        {"device result code", [](FakeDevice& d) { d.expect(0x9004, {}); }, LG_REFUSED, 0x9004, 1,
         "", LG_FAILURE_DEVICE_REFUSED},
        {"firmware update", [](FakeDevice& d) { d.expect(0x9009, {}); }, LG_REFUSED, 0x9009, 1,
         "[[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]", LG_FAILURE_FIRMWARE},
        {"silent device", [](FakeDevice&) {}, LG_NO_ANSWER, 5, 1,
         "Error - No se recibio la aceptacion del LG", LG_FAILURE_NO_ACCEPTANCE},
        {"a byte other than ACK or NAK", [](FakeDevice& d) { d.expect_raw(hex("41")); },
         LG_NO_ANSWER, 5, 1, "Error - No se recibio la aceptacion del LG",
         LG_FAILURE_BAD_ACCEPTANCE},
        {"NAK", [](FakeDevice& d) { d.expect_raw(hex("15")); }, LG_NO_ANSWER, 0xFFFF, 0,
         "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg", LG_FAILURE_NAK},
        {"ACK and nothing after it", [](FakeDevice& d) { d.expect_raw(hex("06")); }, LG_NO_ANSWER,
         3, 1, "Error - Respuesta del LG es menor a la minima. iRspLen: 0",
         LG_FAILURE_ANSWER_TIMEOUT},
        {"short answer", [](FakeDevice& d) { d.expect_raw(hex("06 02 83 90")); }, LG_NO_ANSWER, 3,
         1, "Error - Respuesta del LG es menor a la minima. iRspLen: 0", LG_FAILURE_SHORT_ANSWER},
        {"an answer with a wrong echo",
         [](FakeDevice& d) { d.expect_raw(ack_then(response_frame(0x84, 0x9000, Bytes(21, 1)))); },
         LG_NO_ANSWER, 4, 1, "Error - Formato invalido del mensaje de respuesta del LG",
         LG_FAILURE_MALFORMED_ANSWER},
        {"a success that failed its check value",
         [](FakeDevice& d) {
             // Flipping the second-to-last byte of a success reply makes its check fail; the
             // result code still reads 0x9000, but the call reports no answer.
             d.expect_custom([](const Bytes&) {
                 Bytes f = ack_then(response_frame(0x83, 0x9000, Bytes(21, 1)));
                 f[f.size() - 2] ^= 0xFF;
                 return f;
             });
         },
         LG_NO_ANSWER, 0x9000, 1, "No se que paso", LG_FAILURE_CHECK_VALUE},
    };
    for (const Case& c : cases) {
        with_key();  // each failure drops it
        c.script(*device);
        lg_identity id;
        std::memset(&id, 0xEE, sizeof(id));
        EXPECT_EQ(lg_identify(dev, &id), c.status) << c.what;
        const lg_outcome o = outcome();
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.result_code, c.code) << c.what;
        EXPECT_EQ(o.answer_received, c.answer) << c.what;
        EXPECT_STREQ(o.error_text, c.error) << c.what;
        EXPECT_EQ(lg_last_failure(dev), c.failure) << c.what;
        EXPECT_STRNE(lg_failure_text(c.failure), "") << c.what;
        // A failed call writes nothing to the caller's output.
        EXPECT_EQ(id.identifier[0], 0xEE) << c.what << ": the output is untouched";
        // Dropping scripted replies the failed exchange never read means the next case starts with
        // only the replies its with_key and script add.
        device->replies.clear();
    }
}

// Only kinds from LG_FAILURE_NONE up to LG_FAILURE_FIRMWARE have texts; NONE maps to "", and so
// does any value outside that range, one above or negative.
TEST(CApi, FailureTextsNameEveryKindAndNothingElse) {
    EXPECT_STREQ(lg_failure_text(LG_FAILURE_NONE), "");
    EXPECT_STREQ(lg_failure_text(LG_FAILURE_NAK),
                 "the device refused the request (NAK): it did not act on it");
    EXPECT_STREQ(lg_failure_text(static_cast<lg_failure>(LG_FAILURE_FIRMWARE + 1)), "");
    EXPECT_STREQ(lg_failure_text(static_cast<lg_failure>(-1)), "");
    // A NULL handle reports no failure rather than being refused.
    EXPECT_EQ(lg_last_failure(nullptr), LG_FAILURE_NONE);
}

// The fake line fails every open with error 2; its number and text must reach os_error and
// os_error_text unchanged.
TEST_F(CApiTest, APortThatCannotBeOpenedIsReportedWithItsReason) {
    fake::line().failOpen = true;
    fake::line().openError = 2;
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
    const lg_outcome o = outcome();
    EXPECT_EQ(o.os_error, 2);
    EXPECT_STREQ(o.os_error_text, "fake error 2");
    // The key fetch ran first, and it is its failure that is reported.
    EXPECT_STREQ(o.error_text, "Error open port command CMD_LG_S2_IWK");
    // 0xFFFF, with LG_NO_ANSWER, stands for an exchange that never reached the device.
    EXPECT_EQ(o.result_code, 0xFFFF);
    EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_PORT_NOT_OPENED);
}

TEST_F(CApiTest, ALineThatHangsUpIsAConnectionLost) {
    with_key();
    // The device takes the request, then the line hangs up (a pulled cable): EPIPE on the read.
    fake::line().onSend = [](const std::vector<unsigned char>&) {};
    fake::line().recvError = 32;
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
    EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_CONNECTION_LOST);
    EXPECT_EQ(outcome().os_error, 32);
}

// A one-byte card answer is shorter than a status word, so the call fails and the caller's sw
// keeps its 0x1234 sentinel; the device's own result code is still 0x9000.
TEST_F(CApiTest, AnApduAnswerWithoutStatusWordIsNoAnswer) {
    with_key();
    device->expect(0x9000, card_answer(hex("90")));
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0x1234;
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_NO_ANSWER);
    EXPECT_EQ(sw, 0x1234);
    EXPECT_EQ(outcome().result_code, 0x9000);
}

TEST_F(CApiTest, KeepOpenHoldsThePortBetweenOperations) {
    with_key();
    ASSERT_EQ(lg_set_keep_open(dev, 1), LG_OK);
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    // Three commands on one opening prove that keep_open holds the port between calls.
    for (int i = 0; i < 3; ++i) {
        device->expect(0x9000, card_answer(hex("A1A2 9000")));
        ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    }
    EXPECT_EQ(fake::line().openCount, 1);
    EXPECT_TRUE(fake::line().anyOpen());

    // Another handle on the line takes it over.
    lg_device* other = lg_device_new("port", 2);
    device->expect(0x9000, card_answer(hex("9000")));
    EXPECT_EQ(lg_card_apdu(other, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    EXPECT_FALSE(fake::line().anyOpen());
    lg_device_free(other);

    // Every operation of the handle keeps it, the identification as the card commands.
    device->expect(0x9000, card_answer(hex("9000")));
    ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    EXPECT_TRUE(fake::line().anyOpen());
    // The count is taken after dev reopened the port, so from here on any reopen would show.
    const int opens = fake::line().openCount;
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_OK);
    EXPECT_TRUE(fake::line().anyOpen());
    device->expect(0x9000, card_answer(hex("9000")));
    ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    EXPECT_EQ(fake::line().openCount, opens);
    // Turning keep_open off closes a held port at once, without waiting for another exchange.
    EXPECT_EQ(lg_set_keep_open(dev, 0), LG_OK);
    EXPECT_FALSE(fake::line().anyOpen());
}

// With keep_open set before any key exists, the key fetch and five APDUs share one opening: 1 + 5
// = 6 requests.
TEST_F(CApiTest, AKeptOpenRunOpensThePortOnceKeyFetchIncluded) {
    ASSERT_EQ(lg_set_keep_open(dev, 1), LG_OK);
    device->expect_working_key(kWk0, kXi0);  // fetched first, over the line the run keeps
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    for (int i = 0; i < 5; ++i) {
        device->expect(0x9000, card_answer(hex("A1A2 9000")));
        ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    }
    EXPECT_EQ(device->requests.size(), 6u);
    EXPECT_EQ(fake::line().openCount, 1);
}

TEST_F(CApiTest, TheTraceGoesToTheCallbackThenBackToStandardOutput) {
    with_key();
    std::vector<std::string> lines;
    lg_set_trace(
        [](void* user, const char* line) {
            static_cast<std::vector<std::string>*>(user)->push_back(line);
        },
        &lines);
    device->expect(0x9000, Bytes(21, 0x11));
    lg_identity id;
    {
        CaptureStdout out;
        ASSERT_EQ(lg_identify(dev, &id), LG_OK);
        EXPECT_EQ(out.text(), "");
    }
    // One identification yields 9 trace lines, all sent to the callback and none to standard
    // output.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.front(), "Abriendo port");
    EXPECT_EQ(lines.back(), "Respondiendo ACK 1");

    // With NULL, the same exchange prints the same 9 lines to standard output, one per line, so
    // the output must equal the joined callback lines.
    lg_set_trace(nullptr, nullptr);
    device->expect(0x9000, Bytes(21, 0x11));
    CaptureStdout out;
    ASSERT_EQ(lg_identify(dev, &id), LG_OK);
    std::string joined;
    for (const std::string& l : lines) joined += l + "\n";
    EXPECT_EQ(out.text(), joined);
}

TEST_F(CApiTest, AHeldPortCarriesTheHandlesOwnKeyFetch) {
    // ASSERTs inside a helper only end the helper, so the wrapper stops the test when
    // hold_the_port failed.
    ASSERT_NO_FATAL_FAILURE(hold_the_port());
    const int opens = fake::line().openCount;
    device->expect_working_key(kXi0, kWk0);
    // A NULL key-check-value pointer is accepted, and the fetch runs over the held port without
    // opening it again.
    EXPECT_EQ(lg_init_working_key(dev, nullptr), LG_OK);
    EXPECT_TRUE(fake::line().anyOpen());
    EXPECT_EQ(fake::line().openCount, opens);
}

TEST_F(CApiTest, AFailedCardCommandLetsAHeldPortGoButCallsThatTouchNoDeviceDoNot) {
    ASSERT_NO_FATAL_FAILURE(hold_the_port());
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0;

    // Calls on another handle that reach no device leave the port held.
    lg_device* other = lg_device_new("port", 2);
    lg_outcome o;
    EXPECT_EQ(lg_last_outcome(other, &o), LG_OK);
    EXPECT_EQ(lg_last_answer(other, buf, sizeof(buf), &len), LG_OK);
    EXPECT_EQ(lg_card_apdu(other, apdu, 3, buf, sizeof(buf), &len, &sw), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_identify(other, nullptr), LG_BAD_ARGUMENT);
    EXPECT_TRUE(fake::line().anyOpen());
    lg_device_free(other);
    EXPECT_TRUE(fake::line().anyOpen());

    // The device refuses the command (the card is off): the port goes.
    device->expect(0x9FF8, {});
    // A refusal from the device makes a failed card command, and that releases the held port.
    EXPECT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_REFUSED);
    EXPECT_FALSE(fake::line().anyOpen());
}

TEST_F(CApiTest, EachThreadReadsTheOutcomeOfItsOwnLastCall) {
    with_key();
    // Thread A fails, thread B then succeeds on the same handle; A still reads its failure. A
    // stays alive until it has read, so that B cannot be given A's thread identity.
    std::promise<void> a_failed, b_done;
    std::future<void> b_done_seen = b_done.get_future();
    lg_outcome a_outcome{}, b_outcome{};
    std::thread a([&] {
        lg_identify(dev, nullptr);
        a_failed.set_value();
        b_done_seen.wait();
        lg_last_outcome(dev, &a_outcome);
    });
    a_failed.get_future().wait();
    std::thread b([&] {
        device->expect(0x9000, Bytes(21, 0));
        lg_identity id;
        lg_identify(dev, &id);
        lg_last_outcome(dev, &b_outcome);
        b_done.set_value();
    });
    b.join();
    a.join();
    EXPECT_EQ(a_outcome.status, LG_BAD_ARGUMENT);
    EXPECT_STREQ(a_outcome.error_text, "out must not be NULL");
    // A refused call is LG_NOT_SENT, while B's answered exchange is LG_ANSWERED.
    EXPECT_EQ(a_outcome.delivery, LG_NOT_SENT);
    EXPECT_EQ(b_outcome.status, LG_OK);
    EXPECT_EQ(b_outcome.result_code, 0x9000);
    EXPECT_EQ(b_outcome.delivery, LG_ANSWERED);
    // A thread that made no call on the handle reads an empty outcome.
    lg_outcome mine;
    // The 0xEE fill shows that lg_last_outcome writes every checked field even for a thread with
    // no record.
    std::memset(&mine, 0xEE, sizeof(mine));
    std::thread([&] { lg_last_outcome(dev, &mine); }).join();
    EXPECT_EQ(mine.status, LG_OK);
    EXPECT_EQ(mine.result_code, 0);
    EXPECT_STREQ(mine.error_text, "");
    EXPECT_EQ(mine.delivery, LG_NOT_SENT);
}

namespace {

// What a trace callback did with the library while an exchange ran on its thread.
struct FromInside {
    lg_device* running = nullptr;
    lg_device* other = nullptr;
    bool free_running = false;
    bool done = false;
    lg_status busy = LG_OK;
    lg_status outcome = LG_BAD_ARGUMENT;
    lg_status keep_open = LG_BAD_ARGUMENT;
    lg_status answer = LG_BAD_ARGUMENT;
};

// Runs once, on the first trace line of an exchange: it tries to start another exchange on the
// running handle, asks about both handles, changes keep_open on both, and frees the other handle,
// and in the second round the running one too.
void call_from_inside(void* user, const char*) {
    auto* f = static_cast<FromInside*>(user);
    if (f->done) return;
    f->done = true;
    lg_identity id;
    f->busy = lg_identify(f->running, &id);
    lg_outcome o;
    f->outcome = lg_last_outcome(f->running, &o);
    std::uint8_t buf[4];
    std::size_t len = 0;
    f->answer = lg_last_answer(f->other, buf, sizeof(buf), &len);
    f->keep_open = lg_set_keep_open(f->other, 0);
    // The running handle's keep_open is changed mid-exchange; only the call made on the other
    // handle is checked.
    lg_set_keep_open(f->running, 1);
    lg_device_free(f->other);
    if (f->free_running) lg_device_free(f->running);
}

}  // namespace

TEST_F(CApiTest, ATraceCallbackMayFreeHandlesAndAskButNotStartAnExchange) {
    with_key();
    // In the second round the handle running the exchange is a fresh one that the callback frees,
    // and the exchange must still finish with LG_OK.
    for (const bool free_running : {false, true}) {
        lg_device* running = free_running ? lg_device_new("port", 2) : dev;
        FromInside f;
        f.running = running;
        f.other = lg_device_new("port", 2);
        f.free_running = free_running;
        lg_set_trace(call_from_inside, &f);
        device->expect(0x9000, Bytes(21, 0));
        lg_identity id;
        // Used to hang: the callback's thread held the lock these calls took.
        EXPECT_EQ(lg_identify(running, &id), LG_OK) << free_running;
        // f is local to the loop, so the callback that points at it is swapped out before f goes.
        lg_set_trace([](void*, const char*) {}, nullptr);
        EXPECT_TRUE(f.done);
        EXPECT_EQ(f.busy, LG_BUSY);
        EXPECT_EQ(f.outcome, LG_OK);
        EXPECT_EQ(f.answer, LG_OK);
        EXPECT_EQ(f.keep_open, LG_OK);
        // The freed handles are gone (the sanitizer build sees a leak or a double free), and the
        // library goes on.
    }
    // dev's record for this thread shows the identification's own result, not the LG_BUSY refusal
    // the callback met inside it.
    lg_outcome o = outcome();
    EXPECT_EQ(o.status, LG_OK);
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_OK);
    // The refusal is the calling thread's outcome for the handle, with its reason.
    lg_set_trace(
        [](void* user, const char*) {
            lg_identity inner;
            if (lg_identify(static_cast<lg_device*>(user), &inner) == LG_BUSY) {
                lg_outcome mine{};
                lg_last_outcome(static_cast<lg_device*>(user), &mine);
                EXPECT_EQ(mine.status, LG_BUSY);
                EXPECT_STRNE(mine.error_text, "");
            }
        },
        dev);
    device->expect(0x9000, Bytes(21, 0));
    EXPECT_EQ(lg_identify(dev, &id), LG_OK);
}

// Clearing the C callback must also replace a sink set through the C++ interface, so tracing goes
// back to standard output.
TEST(CApiTrace, NullGivesStandardOutputBackAfterACppSink) {
    lg::setTraceSink([](std::string_view) {});
    lg_set_trace(nullptr, nullptr);
    CaptureStdout out;
    lg::detail::trace("una linea");
    EXPECT_EQ(out.text(), "una linea\n");
}

#if !defined(_WIN32)
// tty1 and tty2 are plain files, and link names one of them; keys are filed under the file the
// link resolves to, so a handle on link meets whichever key that file holds.
TEST_F(CApiTest, AfterAFailureADeviceBackUnderAnotherNameGetsAFreshKey) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "lg-capi-rename";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "tty1").put('x');
    std::ofstream(dir / "tty2").put('x');
    fs::create_symlink(dir / "tty1", dir / "link");
    // An earlier device on tty2 left its key there.
    lg_device* earlier = lg_device_new((dir / "tty2").c_str(), 2);
    device->expect_working_key(kWk0, kXi0);
    // tty2 now holds a key from the kWk0/kXi0 fetch.
    ASSERT_EQ(lg_init_working_key(earlier, nullptr), LG_OK);
    lg_device_free(earlier);

    lg_device* dev_on_link = lg_device_new((dir / "link").c_str(), 2);
    device->expect_working_key(kXi0, kWk0);
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    // On its first exchange the link resolves to tty1, which has no key, so a fetch runs first.
    ASSERT_EQ(lg_identify(dev_on_link, &id), LG_OK);
    device->expect_raw(hex("15"));  // NAK: the device went away
    // The NAK failure drops the key the handle was using.
    ASSERT_EQ(lg_identify(dev_on_link, &id), LG_NO_ANSWER);
    // It comes back under tty2.
    fs::remove(dir / "link");
    fs::create_symlink(dir / "tty2", dir / "link");
    device->requests.clear();
    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, Bytes(21, 0));
    ASSERT_EQ(lg_identify(dev_on_link, &id), LG_OK);
    ASSERT_FALSE(device->requests.empty());
    // After the failure the link resolves to tty2, and a fresh key fetch must come first instead
    // of reusing the key tty2 already held.
    EXPECT_EQ(device->requests[0][1], 0x84) << "the earlier device's key was used";
    lg_device_free(dev_on_link);
    // The fresh key is filed under the device it was fetched from: a new handle on tty2 needs
    // none.
    lg_device* dev_on_tty2 = lg_device_new((dir / "tty2").c_str(), 2);
    device->requests.clear();
    device->expect(0x9000, Bytes(21, 0));
    ASSERT_EQ(lg_identify(dev_on_tty2, &id), LG_OK);
    // A single identification request shows that tty2's key from the link's fetch was reused.
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(device->requests[0][1], 0x83);
    lg_device_free(dev_on_tty2);
    fs::remove_all(dir);
}

// Here the link moves with no failure in between; the next exchange must still resolve it anew and
// work with tty2's key, not go on with tty1's.
TEST_F(CApiTest, ALinkRePointedToAnotherDeviceUsesThatDevicesKeyAtTheNextExchange) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "lg-capi-repoint";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "tty1").put('x');
    std::ofstream(dir / "tty2").put('x');
    fs::create_symlink(dir / "tty1", dir / "link");
    lg_device* on_link = lg_device_new((dir / "link").c_str(), 2);
    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    ASSERT_EQ(lg_identify(on_link, &id), LG_OK);
    KeyState tty1_before;
    ASSERT_TRUE(lg::detail::ready_key_of((dir / "tty1").c_str(), tty1_before.wk, tty1_before.xi));

    // udev re-points the link (a replug) with no failure in between.
    fs::remove(dir / "link");
    fs::create_symlink(dir / "tty2", dir / "link");
    device->requests.clear();
    device->expect_working_key(kXi0, kWk0);
    device->expect(0x9000, Bytes(21, 0));
    ASSERT_EQ(lg_identify(on_link, &id), LG_OK);
    // tty2 has no key yet, so two requests go out: a fetch and then identification.
    ASSERT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(device->requests[0][1], 0x84) << "the device on tty2 was sent tty1's key";
    // tty1's device did not see that exchange: its key has not moved.
    KeyState tty1_after;
    ASSERT_TRUE(lg::detail::ready_key_of((dir / "tty1").c_str(), tty1_after.wk, tty1_after.xi));
    EXPECT_TRUE(same(tty1_before, tty1_after));
    lg_device_free(on_link);
    fs::remove_all(dir);
}
#endif

TEST_F(CApiTest, EveryTraceLineOfACardCommandNamesItsPort) {
    struct Seen {
        std::vector<std::string> ports;
    } seen;
    lg_set_trace(
        [](void* user, const char*) { static_cast<Seen*>(user)->ports.push_back(lg_trace_port()); },
        &seen);
    device->expect_working_key(kWk0, kXi0);  // fetched first, on the same port
    device->expect(0x9000, card_answer(hex("A1A2 9000")));
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    // A key fetch plus a card command produce more than 15 trace lines, and every one must name
    // "port".
    ASSERT_GT(seen.ports.size(), 15u);
    EXPECT_EQ(seen.ports, std::vector<std::string>(seen.ports.size(), "port"));
    lg_set_trace([](void*, const char*) {}, nullptr);
    EXPECT_STREQ(lg_trace_port(), "");  // outside an exchange
}

TEST_F(CApiTest, ACommandWhosePortCannotBeOpenedReceivedNoAnswer) {
    with_key();
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    std::uint8_t buf[8];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    device->expect(0x9000, card_answer(hex("A1A2 9000")));
    ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    // The first command got an answer; the failed open that follows must not carry that flag over.
    ASSERT_EQ(outcome().answer_received, 1);
    fake::line().failOpen = true;
    EXPECT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_NO_ANSWER);
    const lg_outcome o = outcome();
    EXPECT_EQ(o.answer_received, 0);
    // The open failed before anything was sent, so delivery reads LG_NOT_SENT.
    EXPECT_EQ(o.delivery, LG_NOT_SENT);
}

TEST_F(CApiTest, TheOutcomesOfThreadsThatEndedAreDropped) {
    // A host with a thread per operation: each thread's record goes once the thread has ended.
    for (int i = 0; i < 20; ++i) std::thread([this] { lg_set_keep_open(dev, 0); }).join();
    // The bound of 2 allows a record or two still alive, but not one per ended thread.
    EXPECT_LE(dev->outcome_count(), 2u);
}

TEST_F(CApiTest, EveryHandleACallbackFreesIsFreedWhenTheExchangeEnds) {
    with_key();
    // The count of live handles is taken before the callback makes its three.
    const std::size_t before = lg::detail::live_handles();
    struct Frees {
        std::vector<lg_device*> handles;
        bool done = false;
    } f;
    // Three handles the exchange never uses, all freed from inside its first trace callback.
    for (int i = 0; i < 3; ++i) f.handles.push_back(lg_device_new("port", 2));
    lg_set_trace(
        [](void* user, const char*) {
            auto* frees = static_cast<Frees*>(user);
            if (frees->done) return;
            frees->done = true;
            for (lg_device* h : frees->handles) {
                lg_device_free(h);
                lg_device_free(h);  // a binding's finalizer may run twice: the same request
            }
        },
        &f);
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_OK);
    lg_set_trace([](void*, const char*) {}, nullptr);
    EXPECT_TRUE(f.done);
    // Once the exchange has ended, each of the three is gone and none was freed twice, so the
    // count is back where it began.
    EXPECT_EQ(lg::detail::live_handles(), before);
}

TEST_F(CApiTest, PortsTriedAndGivenUpLeaveNothingBehind) {
    const std::size_t before = lg::detail::port_count();
    fake::line().failOpen = true;
    // 200 distinct port names that all fail to open; none of them may leave a per-port record
    // behind once its handle is freed.
    for (int i = 0; i < 200; ++i) {
        lg_device* d = lg_device_new(("no-such-port-" + std::to_string(i)).c_str(), 2);
        lg_identity id;
        EXPECT_EQ(lg_identify(d, &id), LG_NO_ANSWER);
        lg_device_free(d);
    }
    EXPECT_EQ(lg::detail::port_count(), before);
}
