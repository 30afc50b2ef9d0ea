/*
 * A host written in C against lgsim, through lgdriver_c.h only: every operation, every status,
 * the trace callback, and threads. Built as C99 with warnings as errors, for Linux and (cross-
 * built) for Windows, where it must import nothing of the C++ runtime.
 *
 * Usage: lg_capi_host_test PORT CONTROL [PORT2 CONTROL2]
 *   PORT     the port lgsim serves ("/tmp/x/lg", "COM9")
 *   CONTROL  lgsim's control FIFO, where a fault for the next exchange is written
 *   PORT2, CONTROL2  a second lgsim (identifier ...02): two devices driven by one process
 * lgsim runs with the identity below (tests/capi/run_with_lgsim.sh, scripts/test-windows.sh).
 * LG_SIM_LOG, when set, names the first lgsim's exchange log.
 */
#if !defined(_WIN32)
#define _XOPEN_SOURCE 700 /* realpath */
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lgdriver/lgdriver_c.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#else
#include <pthread.h>
#include <unistd.h>
#endif

/* lgsim's identity for these tests. */
static const uint8_t kIdentifier[8] = {0x4C, 0x47, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01};
static const uint8_t kSamId[8] = {0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x01};
static const uint8_t kAtr[10] = {0x3B, 0x08, 0x4C, 0x47, 0x53, 0x49, 0x4D, 0x30, 0x30, 0x31};
static const uint8_t kStamp[7] = {0x20, 0x26, 0x12, 0x13, 0x10, 0x11, 0x12};
static const uint8_t kSelect[12] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0,
                                    0x4C, 0x47, 0x53, 0x49, 0x4D, 0x01};

static const char* g_port;
static const char* g_control;
static const char* g_port2;
static const char* g_control2;
static int g_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)

/* A call's status, with the handle's outcome shown when it is not the one expected. */
#define CHECK_STATUS(dev, call, want) check_status((dev), (call), (want), #call, __LINE__)

static void check_status(lg_device* dev, lg_status got, lg_status want, const char* what,
                         int line) {
    lg_outcome o;
    if (got == want) return;
    ++g_failures;
    fprintf(stderr, "%s:%d: %s gave %d, expected %d", __FILE__, line, what, (int)got, (int)want);
    if (dev != NULL && lg_last_outcome(dev, &o) == LG_OK)
        fprintf(stderr, " (code 0x%04X, error \"%s\", os %d \"%s\")", (unsigned)o.result_code,
                o.error_text, (int)o.os_error, o.os_error_text);
    fprintf(stderr, "\n");
}

/* The fault lgsim applies to the next exchange. */
static void push_fault_to(const char* control, const char* fault) {
    FILE* f = fopen(control, "w");
    CHECK(f != NULL);
    if (f == NULL) return;
    fprintf(f, "%s\n", fault);
    fclose(f);
}

static void push_fault(const char* fault) {
    push_fault_to(g_control, fault);
}

static void test_every_operation(void) {
    lg_device* dev = lg_device_new(g_port, 2);
    lg_identity id;
    uint8_t buf[LG_ANSWER_MAX];
    uint8_t stamp[LG_TIMESTAMP_SIZE];
    uint8_t kcv[LG_KCV_SIZE];
    uint8_t echo[40];
    size_t len = 0;
    uint16_t sw = 0;
    lg_outcome o;
    int i;
    CHECK(dev != NULL);

    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);
    CHECK(memcmp(id.identifier, kIdentifier, 8) == 0);
    CHECK(memcmp(id.sam_id, kSamId, 8) == 0);
    CHECK(strcmp(id.firmware_text, "1.2R3") == 0);
    CHECK(id.firmware[0] == 12 && id.firmware[1] == 3);
    CHECK(id.loader == 0x0102);
    CHECK(id.state == 3);
    CHECK(id.generation == 2);
    CHECK(lg_last_outcome(dev, &o) == LG_OK);
    CHECK(o.status == LG_OK && o.result_code == 0x9000 && o.answer_received == 1);
    CHECK(strcmp(o.error_text, "") == 0 && o.os_error == 0);

    CHECK_STATUS(dev, lg_timestamp(dev, stamp), LG_OK);
    CHECK(memcmp(stamp, kStamp, 7) == 0);

    CHECK_STATUS(dev, lg_init_working_key(dev, kcv), LG_OK);
    CHECK_STATUS(dev, lg_init_working_key(dev, NULL), LG_OK);

    CHECK_STATUS(dev, lg_card_power_on(dev, buf, sizeof(buf), &len), LG_OK);
    CHECK(len == sizeof(kAtr) && memcmp(buf, kAtr, len) == 0);
    CHECK_STATUS(dev, lg_card_warm_reset(dev, buf, sizeof(buf), &len), LG_OK);
    CHECK(len == sizeof(kAtr) && memcmp(buf, kAtr, len) == 0);
    CHECK_STATUS(dev, lg_card_cold_reset(dev, 0xA1B2u, buf, sizeof(buf), &len), LG_OK);
    CHECK(len == sizeof(kAtr) && memcmp(buf, kAtr, len) == 0);

    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw),
                 LG_OK);
    CHECK(sw == 0x9000 && len == 0);
    {
        const uint8_t challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
        CHECK_STATUS(dev,
                     lg_card_apdu(dev, challenge, sizeof(challenge), buf, sizeof(buf), &len, &sw),
                     LG_OK);
        CHECK(sw == 0x9000 && len == 8);
    }
    /* A card's refusal is an answer, with its status word. */
    {
        const uint8_t unknown_ins[5] = {0x00, 0x12, 0x00, 0x00, 0x00};
        CHECK_STATUS(
            dev, lg_card_apdu(dev, unknown_ins, sizeof(unknown_ins), buf, sizeof(buf), &len, &sw),
            LG_OK);
        CHECK(sw == 0x6D00 && len == 0);
    }
    /* The longest APDU a frame carries, echoed. */
    {
        uint8_t longest[LG_APDU_MAX];
        memset(longest, 0, sizeof(longest));
        longest[0] = 0x80;
        longest[1] = 0xEE;
        longest[5] = 0x01; /* extended length: 0x0116 = 278 data bytes */
        longest[6] = 0x16;
        for (i = 7; i < LG_APDU_MAX; ++i) longest[i] = (uint8_t)i;
        CHECK_STATUS(dev, lg_card_apdu(dev, longest, sizeof(longest), buf, sizeof(buf), &len, &sw),
                     LG_OK);
        CHECK(sw == 0x9000 && len == 278 && memcmp(buf, longest + 7, 278) == 0);
    }

    /* Buffers one byte too small: the needed length comes back, nothing is written, and the
     * answer is still there. */
    memset(buf, 0xEE, sizeof(buf));
    CHECK_STATUS(dev, lg_card_warm_reset(dev, buf, sizeof(kAtr) - 1, &len), LG_BUFFER_TOO_SMALL);
    CHECK(len == sizeof(kAtr) && buf[0] == 0xEE);
    CHECK_STATUS(dev, lg_last_answer(dev, buf, sizeof(buf), &len), LG_OK);
    CHECK(len == sizeof(kAtr) && memcmp(buf, kAtr, len) == 0);
    for (i = 0; i < 20; ++i) echo[5 + i] = (uint8_t)(0xA0 + i);
    echo[0] = 0x80;
    echo[1] = 0xEE;
    echo[2] = 0x00;
    echo[3] = 0x00;
    echo[4] = 20;
    memset(buf, 0xEE, sizeof(buf));
    CHECK_STATUS(dev, lg_card_apdu(dev, echo, 25, buf, 19, &len, &sw), LG_BUFFER_TOO_SMALL);
    CHECK(len == 20 && sw == 0x9000 && buf[0] == 0xEE);
    CHECK_STATUS(dev, lg_last_answer(dev, buf, 20, &len), LG_OK);
    CHECK(len == 20 && memcmp(buf, echo + 5, 20) == 0);

    CHECK_STATUS(dev, lg_card_power_off(dev), LG_OK);
    /* An APDU to a card that is off: the device refuses it. */
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw),
                 LG_REFUSED);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.result_code == 0x9FF8);
    CHECK(strcmp(lg_result_text(o.result_code, 2), "SmartCard no energizada") == 0);

    /* Keeping the port open between card commands. */
    CHECK_STATUS(dev, lg_set_keep_open(dev, 1), LG_OK);
    CHECK_STATUS(dev, lg_card_power_on(dev, buf, sizeof(buf), &len), LG_OK);
    for (i = 0; i < 5; ++i)
        CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw),
                     LG_OK);
    CHECK_STATUS(dev, lg_set_keep_open(dev, 0), LG_OK);

    CHECK(strcmp(lg_result_text(0x9000, 1), "Comando finalizado exitosamente") == 0);
    CHECK(strcmp(lg_result_text(0xFD00, 1),
                 "C\xC3\xB3"
                 "digo desconocido") == 0);
    CHECK(strcmp(lg_result_text(0xFD00, 2), "N/A") == 0);
    CHECK(strlen(lg_version()) >= 5);
    lg_device_free(dev);
}

static void test_failures(void) {
    lg_device* dev = lg_device_new(g_port, 2);
    lg_device* nowhere;
    lg_identity id;
    lg_outcome o;
    uint8_t buf[16];
    size_t len = 0;
    uint16_t sw = 0;

    /* A device result code: refused, the key stays in step. */
    push_fault("result=0x9004");
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_REFUSED);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.result_code == 0x9004 && o.answer_received);
    CHECK(strcmp(lg_result_text(o.result_code, 2), "Inicializaci\xC3\xB3n requerida") == 0);
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);

    /* A silent device: no answer after the time-out; the next command fetches a key again. */
    push_fault("silent");
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_NO_ANSWER);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.result_code == 5);
    CHECK(strcmp(o.error_text, "Error - No se recibio la aceptacion del LG") == 0);
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);

    /* A port that does not exist: no answer, with the system's reason. */
#if defined(_WIN32)
    nowhere = lg_device_new("COM199", 2);
#else
    nowhere = lg_device_new("/nonexistent/lgsim-port", 2);
#endif
    CHECK_STATUS(nowhere, lg_identify(nowhere, &id), LG_NO_ANSWER);
    CHECK(lg_last_outcome(nowhere, &o) == LG_OK);
    CHECK(o.os_error != 0 && strlen(o.os_error_text) > 0);
    CHECK(strncmp(o.error_text, "Error open port command ", 24) == 0);
    lg_device_free(nowhere);

    /* Bad arguments, before the device is touched. */
    CHECK(lg_device_new(NULL, 2) == NULL);
    CHECK(lg_device_new("", 2) == NULL);
    CHECK(lg_device_new(g_port, 3) == NULL);
    CHECK_STATUS(NULL, lg_identify(NULL, &id), LG_BAD_ARGUMENT);
    CHECK_STATUS(dev, lg_identify(dev, NULL), LG_BAD_ARGUMENT);
    CHECK_STATUS(dev, lg_card_power_on(dev, buf, 0, &len), LG_BAD_ARGUMENT);
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, 3, buf, sizeof(buf), &len, &sw), LG_BAD_ARGUMENT);
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, 286, buf, sizeof(buf), &len, &sw),
                 LG_BAD_ARGUMENT);
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, sizeof(kSelect), NULL, sizeof(buf), &len, &sw),
                 LG_BAD_ARGUMENT);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.status == LG_BAD_ARGUMENT);
    CHECK(strlen(o.error_text) > 0);
    lg_device_free(dev);
    lg_device_free(NULL);
}

/* --- the trace ------------------------------------------------------------------------------ */

#define MAX_LINES 32
static char g_lines[MAX_LINES][700];
static int g_line_count;

static void collect(void* user, const char* line) {
    (void)user;
    if (g_line_count < MAX_LINES) {
        strncpy(g_lines[g_line_count], line, sizeof(g_lines[0]) - 1);
        g_lines[g_line_count][sizeof(g_lines[0]) - 1] = '\0';
    }
    ++g_line_count;
}

/* CRC-16/CCITT-FALSE, to write down the answer lgsim must send. */
static unsigned crc16(const uint8_t* p, size_t n) {
    unsigned crc = 0xFFFF;
    size_t i;
    int b;
    for (i = 0; i < n; ++i) {
        crc ^= (unsigned)p[i] << 8;
        for (b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

static void hex_into(char* out, const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    size_t i;
    for (i = 0; i < n; ++i) {
        *out++ = digits[p[i] >> 4];
        *out++ = digits[p[i] & 15];
    }
    *out = '\0';
}

static void test_trace(void) {
    lg_device* dev = lg_device_new(g_port, 2);
    lg_identity id;
    uint8_t answer[30];
    char answer_hex[61];
    char expected[9][700];
    unsigned crc;
    int i;
    FILE* capture;
    int saved;
    char text[4096];
    size_t got;
    char joined[4096];

    /* The answer to the identification: STX, echo, 9000, length 21, the identity, CRC, ETX. */
    answer[0] = 0x02;
    answer[1] = 0x83;
    answer[2] = 0x90;
    answer[3] = 0x00;
    answer[4] = 21;
    answer[5] = 0;
    memcpy(answer + 6, kIdentifier, 8);
    answer[14] = 12;
    answer[15] = 3;
    answer[16] = 0x02;
    answer[17] = 0x01;
    answer[18] = 3;
    memcpy(answer + 19, kSamId, 8);
    crc = crc16(answer + 1, 26);
    answer[27] = (uint8_t)(crc >> 8);
    answer[28] = (uint8_t)(crc & 0xFF);
    answer[29] = 0x03;
    hex_into(answer_hex, answer, sizeof(answer));
    sprintf(expected[0], "Abriendo %s", g_port);
    sprintf(expected[1], "\x1b[1;33mCMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603\x1b[0m");
    sprintf(expected[2], "\x1b[1;33mCMD_LG_S2_OID(Encriptado) --> 02830000AE9603\x1b[0m");
    sprintf(expected[3], "ACK LG Recibido");
    sprintf(expected[4], "lenData: 21");
    sprintf(expected[5], "Se leen 21");
    sprintf(expected[6], "\x1b[0;33mCMD_LG_S2_OID(Encriptado) <-- %s\x1b[0m", answer_hex);
    sprintf(expected[7], "\x1b[0;33mCMD_LG_S2_OID(Desencriptado) <-- %s\x1b[0m", answer_hex);
    sprintf(expected[8], "Respondiendo ACK 1");

    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK); /* a working key first */
    g_line_count = 0;
    lg_set_trace(collect, NULL);
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);
    CHECK(g_line_count == 9);
    for (i = 0; i < 9 && i < g_line_count; ++i) {
        if (strcmp(g_lines[i], expected[i]) != 0) {
            fprintf(stderr, "trace line %d: \"%s\", expected \"%s\"\n", i, g_lines[i], expected[i]);
            ++g_failures;
        }
    }

    /* NULL gives standard output back: the same lines, each with its line break. */
    lg_set_trace(NULL, NULL);
    capture = tmpfile();
    CHECK(capture != NULL);
    if (capture == NULL) return;
    fflush(stdout);
    saved = dup(fileno(stdout));
    dup2(fileno(capture), fileno(stdout));
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);
    fflush(stdout);
    dup2(saved, fileno(stdout));
    rewind(capture);
    got = fread(text, 1, sizeof(text) - 1, capture);
    text[got] = '\0';
    fclose(capture);
    joined[0] = '\0';
    for (i = 0; i < 9; ++i) {
        strcat(joined, expected[i]);
        strcat(joined, "\n");
    }
    if (strcmp(text, joined) != 0) {
        fprintf(stderr, "standard output after lg_set_trace(NULL):\n%s---\nexpected:\n%s---\n",
                text, joined);
        ++g_failures;
    }
    lg_device_free(dev);
}

/* --- what became of a request ---------------------------------------------------------------- */

/* Every fault lgsim can inject into a card APDU's exchange, with how far the request got: a
 * host that moves value on the card decides from this whether the command may have run. */
static void test_delivery(void) {
    static const struct {
        const char* fault;
        lg_status status;
        uint8_t delivery;
    } cases[] = {
        {"nak", LG_NO_ANSWER, LG_REJECTED},
        {"silent", LG_NO_ANSWER, LG_UNCONFIRMED},
        {"garbage_ack", LG_NO_ANSWER, LG_UNCONFIRMED},
        {"disconnect", LG_NO_ANSWER, LG_UNCONFIRMED},
        {"short_header", LG_NO_ANSWER, LG_ACCEPTED},
        {"bad_stx", LG_NO_ANSWER, LG_ACCEPTED},
        {"wrong_echo", LG_NO_ANSWER, LG_ACCEPTED},
        {"bad_length", LG_NO_ANSWER, LG_ACCEPTED},
        {"bad_etx", LG_NO_ANSWER, LG_ACCEPTED},
        {"bad_crc", LG_NO_ANSWER, LG_ACCEPTED},
        {"odd_cipher_len", LG_NO_ANSWER, LG_ACCEPTED},
        {"huge_length", LG_NO_ANSWER, LG_ACCEPTED},
        {"desync", LG_NO_ANSWER, LG_ACCEPTED},
        {"result=0x9004", LG_REFUSED, LG_ANSWERED},
        {"firmware", LG_REFUSED, LG_ANSWERED},
        {"delay_ms=20", LG_OK, LG_ANSWERED},
    };
    lg_device* dev = lg_device_new(g_port, 2);
    lg_device* nowhere;
    uint8_t buf[LG_ANSWER_MAX];
    size_t len = 0;
    uint16_t sw = 0;
    lg_outcome o;
    size_t i;

    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        lg_status got;
        CHECK_STATUS(dev, lg_card_power_on(dev, buf, sizeof(buf), &len), LG_OK);
        push_fault(cases[i].fault);
        got = lg_card_apdu(dev, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw);
        CHECK(lg_last_outcome(dev, &o) == LG_OK);
        if (got != cases[i].status || o.delivery != cases[i].delivery) {
            fprintf(stderr, "fault %s: status %d delivery %d, expected %d and %d (code 0x%04X)\n",
                    cases[i].fault, (int)got, (int)o.delivery, (int)cases[i].status,
                    (int)cases[i].delivery, (unsigned)o.result_code);
            ++g_failures;
        }
    }

    /* Nothing reaches the line: a port that cannot be opened, an argument refused, and a
     * command whose working-key fetch before it failed. */
    nowhere = lg_device_new("/nonexistent/lgsim-port", 2);
    CHECK_STATUS(nowhere,
                 lg_card_apdu(nowhere, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw),
                 LG_NO_ANSWER);
    CHECK(lg_last_outcome(nowhere, &o) == LG_OK && o.delivery == LG_NOT_SENT);
    lg_device_free(nowhere);
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, 3, buf, sizeof(buf), &len, &sw), LG_BAD_ARGUMENT);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.delivery == LG_NOT_SENT);
    push_fault("nak"); /* the key is gone after this ... */
    CHECK_STATUS(dev, lg_card_power_on(dev, buf, sizeof(buf), &len), LG_NO_ANSWER);
    push_fault("nak"); /* ... and its fetch before the next command is refused */
    CHECK_STATUS(dev, lg_card_apdu(dev, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw),
                 LG_NO_ANSWER);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.delivery == LG_NOT_SENT);
    CHECK(o.result_code != 0 && strlen(o.error_text) > 0);
    CHECK_STATUS(dev, lg_card_power_on(dev, buf, sizeof(buf), &len), LG_OK);
    CHECK(lg_last_outcome(dev, &o) == LG_OK && o.delivery == LG_ANSWERED);
    CHECK_STATUS(dev, lg_card_power_off(dev), LG_OK);
    lg_device_free(dev);
}

/* --- several devices ------------------------------------------------------------------------ */

/* How many working-key fetches lgsim has logged (one JSON line per request). */
static int logged_key_fetches(void) {
    const char* path = getenv("LG_SIM_LOG");
    char line[8192];
    int n = 0;
    FILE* f;
    if (path == NULL) return -1;
    f = fopen(path, "r");
    if (f == NULL) return -1;
    while (fgets(line, sizeof(line), f) != NULL)
        if (strstr(line, "\"command\":\"84\"") != NULL) ++n;
    fclose(f);
    return n;
}

/* A host that makes a handle for every command pays one key fetch in all, not one each. */
static void test_handle_per_command(void) {
    lg_device* dev = lg_device_new(g_port, 2);
    lg_identity id;
    int before, after, i;
    push_fault("nak"); /* the port's key is dropped: the next command must fetch one */
    CHECK_STATUS(dev, lg_identify(dev, &id), LG_NO_ANSWER);
    lg_device_free(dev);
    before = logged_key_fetches();
    if (before < 0) return; /* no log (the Windows run) */
    for (i = 0; i < 20; ++i) {
        dev = lg_device_new(g_port, 2);
        CHECK_STATUS(dev, lg_identify(dev, &id), LG_OK);
        lg_device_free(dev);
    }
    after = logged_key_fetches();
    if (after - before != 1) {
        fprintf(stderr, "20 handles, one command each: %d key fetches, expected 1\n",
                after - before);
        ++g_failures;
    }
}

/* Two spellings of one port are one device with one key: alternating handles on both spellings
 * would otherwise give the device a key it no longer holds on every switch. */
static void test_one_port_two_spellings(void) {
    char other[4096];
    lg_device* dev[2];
    lg_identity id;
    int i, ok = 0;
#if defined(_WIN32)
    /* "COM9" and "\\.\com9" */
    size_t n;
    strcpy(other, "\\\\.\\");
    for (n = 0; g_port[n] != '\0' && n + 5 < sizeof(other); ++n)
        other[4 + n] =
            (char)((g_port[n] >= 'A' && g_port[n] <= 'Z') ? g_port[n] - 'A' + 'a' : g_port[n]);
    other[4 + n] = '\0';
#else
    /* lgsim's port is a link to a pseudo-terminal: the link and the terminal it names */
    if (realpath(g_port, other) == NULL || strcmp(other, g_port) == 0) {
        fprintf(stderr, "the port %s is not a link\n", g_port);
        ++g_failures;
        return;
    }
#endif
    dev[0] = lg_device_new(g_port, 2);
    dev[1] = lg_device_new(other, 2);
    for (i = 0; i < 20; ++i)
        if (lg_identify(dev[i % 2], &id) == LG_OK) ++ok;
    if (ok != 20) {
        fprintf(stderr, "%s and %s alternating: %d of 20 answered\n", g_port, other, ok);
        ++g_failures;
    }
    lg_device_free(dev[0]);
    lg_device_free(dev[1]);
}

/* --- threads -------------------------------------------------------------------------------- */

struct worker {
    lg_device* dev;
    int index;
    int ok;
};

static void run_worker(struct worker* w) {
    uint8_t apdu[5 + 16];
    uint8_t buf[64];
    size_t len = 0;
    uint16_t sw = 0;
    int i, k;
    apdu[0] = 0x80;
    apdu[1] = 0xEE;
    apdu[2] = 0x00;
    apdu[3] = 0x00;
    apdu[4] = 16;
    for (i = 0; i < 100; ++i) {
        for (k = 0; k < 16; ++k) apdu[5 + k] = (uint8_t)(w->index * 64 + i + k);
        if (lg_card_apdu(w->dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw) == LG_OK &&
            sw == 0x9000 && len == 16 && memcmp(buf, apdu + 5, 16) == 0)
            ++w->ok;
    }
}

#if defined(_WIN32)
static unsigned __stdcall thread_main(void* p) {
    run_worker((struct worker*)p);
    return 0;
}
#else
static void* thread_main(void* p) {
    run_worker((struct worker*)p);
    return NULL;
}
#endif

/* Four threads, 100 APDUs each, thread i on devs[i]; `what` names the arrangement. */
static void run_threads_on(lg_device* devs[4], const char* what) {
    struct worker workers[4];
#if defined(_WIN32)
    uintptr_t threads[4];
#else
    pthread_t threads[4];
#endif
    int i;
    for (i = 0; i < 4; ++i) {
        workers[i].dev = devs[i];
        workers[i].index = i;
        workers[i].ok = 0;
    }
    for (i = 0; i < 4; ++i) {
#if defined(_WIN32)
        threads[i] = _beginthreadex(NULL, 0, thread_main, &workers[i], 0, NULL);
        CHECK(threads[i] != 0);
#else
        CHECK(pthread_create(&threads[i], NULL, thread_main, &workers[i]) == 0);
#endif
    }
    for (i = 0; i < 4; ++i) {
#if defined(_WIN32)
        WaitForSingleObject((HANDLE)threads[i], INFINITE);
        CloseHandle((HANDLE)threads[i]);
#else
        pthread_join(threads[i], NULL);
#endif
    }
    for (i = 0; i < 4; ++i) {
        if (workers[i].ok != 100) {
            fprintf(stderr, "%s, thread %d: %d of 100 APDUs answered\n", what, i, workers[i].ok);
            ++g_failures;
        }
    }
}

/* `shared`: all four threads through one handle, else one handle each, on one device. */
static void run_threads(int shared) {
    lg_device* one = lg_device_new(g_port, 2);
    lg_device* devs[4];
    uint8_t atr[64];
    size_t atr_len;
    int i;
    CHECK_STATUS(one, lg_card_power_on(one, atr, sizeof(atr), &atr_len), LG_OK);
    for (i = 0; i < 4; ++i) devs[i] = shared ? one : lg_device_new(g_port, 2);
    run_threads_on(devs, shared ? "one handle" : "a handle each");
    if (!shared)
        for (i = 0; i < 4; ++i) lg_device_free(devs[i]);
    lg_device_free(one);
}

/* Two devices on two ports, each with its own working key: a host alternating between them
 * must never send one device's key to the other. */
static void test_two_devices(void) {
    lg_device* a = lg_device_new(g_port, 2);
    lg_device* b = lg_device_new(g_port2, 2);
    lg_device* devs[4];
    lg_identity id;
    uint8_t apdu[5 + 8] = {0x80, 0xEE, 0x00, 0x00, 8};
    uint8_t buf[64];
    size_t len = 0;
    uint16_t sw = 0;
    int i, k, ok = 0;
    CHECK_STATUS(a, lg_identify(a, &id), LG_OK);
    CHECK(id.identifier[7] == 0x01);
    CHECK_STATUS(b, lg_identify(b, &id), LG_OK);
    CHECK(id.identifier[7] == 0x02);
    CHECK_STATUS(a, lg_card_power_on(a, buf, sizeof(buf), &len), LG_OK);
    CHECK_STATUS(b, lg_card_power_on(b, buf, sizeof(buf), &len), LG_OK);
    CHECK(len == sizeof(kAtr) && buf[len - 1] == '2');
    for (i = 0; i < 500; ++i) {
        lg_device* dev = (i % 2 == 0) ? a : b;
        for (k = 0; k < 8; ++k) apdu[5 + k] = (uint8_t)(i + k);
        if (lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw) == LG_OK &&
            sw == 0x9000 && len == 8 && memcmp(buf, apdu + 5, 8) == 0)
            ++ok;
    }
    if (ok != 500) {
        fprintf(stderr, "two devices alternating: %d of 500 APDUs answered\n", ok);
        ++g_failures;
    }
    /* Two threads on each handle. */
    devs[0] = a;
    devs[1] = b;
    devs[2] = a;
    devs[3] = b;
    run_threads_on(devs, "two devices, two threads each");
    /* A failure on one device leaves the other's key alone. */
    push_fault_to(g_control2, "nak");
    CHECK_STATUS(b, lg_identify(b, &id), LG_NO_ANSWER);
    CHECK_STATUS(a, lg_card_apdu(a, kSelect, sizeof(kSelect), buf, sizeof(buf), &len, &sw), LG_OK);
    CHECK_STATUS(b, lg_identify(b, &id), LG_OK);
    lg_device_free(a);
    lg_device_free(b);
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: lg_capi_host_test PORT CONTROL [PORT2 CONTROL2]\n");
        return 2;
    }
    g_port = argv[1];
    g_control = argv[2];
    if (argc == 5) {
        g_port2 = argv[3];
        g_control2 = argv[4];
    }
    lg_set_trace(NULL, NULL);
    test_every_operation();
    test_failures();
    test_trace();
    {
        /* The traces of many exchanges would drown the output. */
        lg_set_trace(collect, NULL);
        test_delivery();
        test_handle_per_command();
        test_one_port_two_spellings();
        run_threads(1);
        run_threads(0);
        if (g_port2 != NULL) test_two_devices();
        lg_set_trace(NULL, NULL);
    }
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("lg_capi_host_test: all checks passed\n");
    return 0;
}
