/*
 * lgdriver_c.h: the LG device through plain C functions, for hosts written with any compiler
 * or language (MSVC, Delphi, C#, Python, Java...). Exported by the same library as the C++
 * classes (liblgdriver.so, lgdriver.dll); no C++ type, exception or allocator crosses it.
 *
 * How to use it
 *   lg_device* dev = lg_device_new("/dev/ttyUSB0", 2);    (no I/O yet; "COM5" on Windows)
 *   lg_identity id;
 *   if (lg_identify(dev, &id) != LG_OK) { lg_outcome o; lg_last_outcome(dev, &o); ... }
 *   lg_device_free(dev);
 *
 * Every operation that talks to the device opens the port, runs one exchange and closes the
 * port again (see lg_set_keep_open), blocking the calling thread for up to about four seconds
 * when the device is silent. The working key shared with the device is fetched by the library
 * before the first command of the process and again after any failed exchange (a device result
 * code other than 0x9000 leaves it in step and needs no new one).
 *
 * Status. Every operation returns an lg_status:
 *   LG_OK                the device completed the command: result code 0x9000. For an APDU,
 *                        whatever the card's status word (which is returned, not judged).
 *   LG_REFUSED           the device answered with another result code (lg_last_outcome gives
 *                        it; lg_result_text gives its text).
 *   LG_NO_ANSWER         no usable answer: the port could not be opened (os_error says why),
 *                        nothing came in time, the link failed, or the answer was malformed.
 *   LG_BAD_ARGUMENT      a NULL handle or pointer, a zero capacity, a length out of range, or
 *                        an operation the handle's device generation lacks; found before the
 *                        device is touched.
 *   LG_BUFFER_TOO_SMALL  the device answered, but the answer does not fit the caller's buffer:
 *                        the needed length is stored in the length output, nothing is written
 *                        into the buffer, and lg_last_answer gives the answer afterwards, so
 *                        that nothing the card said is lost.
 * Every call on a handle, whatever its status, replaces what lg_last_outcome reports.
 *
 * Strings are UTF-8 (the device's result texts are Spanish and carry accents). A pointer the
 * library returns stays valid until the next call on the same handle, or for ever for the
 * static texts of lg_result_text and lg_version. Nothing is freed by the host except a handle,
 * with lg_device_free.
 *
 * Threads. Every function may be called from any thread, on any handle, also on one handle from
 * several threads. The working key is shared by the whole process and changes after every
 * exchange, so the library runs the exchanges of all handles one at a time: a call waits while
 * another thread's exchange runs. (C++ classes used directly by the same process are not part
 * of that: a host that mixes them with this interface serialises them itself.) One device per
 * process: the working key is one for the process.
 *
 * Trace. Every exchange is traced line by line, in Spanish, on standard output; lg_set_trace
 * sends the lines to a function of the host instead.
 */
#ifndef LGDRIVER_C_H
#define LGDRIVER_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(LG_BUILDING)
#define LG_C_API __declspec(dllexport)
#else
#define LG_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define LG_C_API __attribute__((visibility("default")))
#else
#define LG_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An APDU is 4 (CLA INS P1 P2) to 285 bytes: one frame carries no more. */
#define LG_APDU_MIN 4
#define LG_APDU_MAX 285
/* The longest card answer one frame carries: a response APDU of up to 284 bytes and its status
 * word, or an ATR. */
#define LG_ANSWER_MAX 286
/* The device's time stamp (second generation). */
#define LG_TIMESTAMP_SIZE 7
/* Key check value: the first 3 bytes of the encryption of 8 zero bytes under the key. */
#define LG_KCV_SIZE 3

/* One device on one serial port. Opaque. */
typedef struct lg_device lg_device;

typedef enum {
    LG_OK = 0,
    LG_REFUSED = 1,
    LG_NO_ANSWER = 2,
    LG_BAD_ARGUMENT = 3,
    LG_BUFFER_TOO_SMALL = 4
} lg_status;

/* The device's identity. Byte arrays are in the order the bytes travel. */
typedef struct {
    uint8_t identifier[8];  /* "IDDaverAdozizez" */
    uint8_t sam_id[8];      /* "SamID", the security module; zeros on generation 1 */
    uint8_t firmware[2];    /* the firmware version as it travels */
    char firmware_text[16]; /* generation 2: "1.2R3" (first byte / 10, "R", second byte);
                               generation 1: the 16-bit version in decimal. NUL-terminated. */
    uint16_t loader;        /* the loader version (its two bytes, least significant first) */
    uint8_t state;          /* "EstadoLG"; 0 on generation 1 */
    uint8_t generation;     /* 1 or 2: the handle's generation, which chose the answer's layout */
} lg_identity;

/* What the last call on a handle did. The texts stay valid until the next call on the handle. */
typedef struct {
    const char* error_text;    /* the library's text of the failure ("" when none): Spanish for
                                  the device link, English for an argument refused here */
    const char* os_error_text; /* the operating system's reason ("" when none) */
    int32_t status;            /* the lg_status the call returned */
    int32_t os_error;          /* errno on Linux, GetLastError() on Windows; 0 when none */
    uint16_t result_code;      /* the device's result code (0x9000 success), or one the library
                                  stores itself: 3, 4, 5 for a short, malformed or unacknowledged
                                  exchange, 0xFFFF when the exchange ended before any code; 0
                                  when the call did not reach the device */
    uint8_t answer_received;   /* the command's getReciveAnswer(): 1 once the exchange came to
                                  the device's answer (a response read, or the acceptance byte
                                  missing or other than ACK/NAK), 0 when it ended before (port
                                  not opened, request refused with NAK, argument refused) */
    uint8_t reserved;
} lg_outcome;

/* Receives one trace line, UTF-8, NUL-terminated, without its line break; valid only during the
 * call. Called on the thread of the exchange, one call at a time. */
typedef void (*lg_trace_fn)(void* user, const char* line);

/* A handle for the device on `port` ("/dev/ttyUSB0", "COM5"; on Windows an ASCII name, which
 * the system opens through its ANSI functions), of device generation 1 or 2 (the
 * generation chooses the identification's layout and the result texts). Does no I/O. NULL for
 * a NULL or empty port, a generation other than 1 or 2, or no memory. */
LG_C_API lg_device* lg_device_new(const char* port, int generation);

/* Closes the port if the handle holds it and frees the handle. NULL is fine. The handle must
 * not be in use by another thread. */
LG_C_API void lg_device_free(lg_device* dev);

/* keep_open non-zero: the card commands (lg_card_*) keep the port open from one to the next,
 * saving the open of every exchange; any other command, a failure, lg_set_keep_open(dev, 0),
 * lg_device_free, or a call on another handle closes it. Default 0: every command opens and
 * closes the port. LG_OK, or LG_BAD_ARGUMENT for a NULL handle. */
LG_C_API lg_status lg_set_keep_open(lg_device* dev, int keep_open);

/* The device's identity (command 0x83). On LG_OK *out is filled; otherwise it is untouched. */
LG_C_API lg_status lg_identify(lg_device* dev, lg_identity* out);

/* The device's 7-byte time stamp (command 0x81), raw as the device sends it. Second generation
 * only: LG_BAD_ARGUMENT on a generation-1 handle. `stamp` holds LG_TIMESTAMP_SIZE bytes. */
LG_C_API lg_status lg_timestamp(lg_device* dev, uint8_t* stamp);

/* Fetches fresh working-key material from the device (command 0x84) and makes it the process's
 * working key. `kcv` (LG_KCV_SIZE bytes, may be NULL) receives the key check value of the key
 * the device handed out, never the key. */
LG_C_API lg_status lg_init_working_key(lg_device* dev, uint8_t* kcv);

/* Powers the card on (power_on), resets it warm or cold, and gives its ATR: at most `capacity`
 * bytes into `atr`, its length into *atr_len. The cold reset's 32-bit parameter travels least
 * significant byte first; the device gives it meaning. */
LG_C_API lg_status lg_card_power_on(lg_device* dev, uint8_t* atr, size_t capacity, size_t* atr_len);
LG_C_API lg_status lg_card_warm_reset(lg_device* dev, uint8_t* atr, size_t capacity,
                                      size_t* atr_len);
LG_C_API lg_status lg_card_cold_reset(lg_device* dev, uint32_t parameter, uint8_t* atr,
                                      size_t capacity, size_t* atr_len);
LG_C_API lg_status lg_card_power_off(lg_device* dev);

/* Sends a command APDU of LG_APDU_MIN to LG_APDU_MAX bytes to the card and gives its response
 * without the status word (at most `capacity` bytes into `response`, its length into
 * *response_len) and the status word in *sw (SW1 * 256 + SW2). LG_OK whenever the card
 * answered, 0x9000 or not. A card answer without a status word is LG_NO_ANSWER. */
LG_C_API lg_status lg_card_apdu(lg_device* dev, const uint8_t* apdu, size_t apdu_len,
                                uint8_t* response, size_t capacity, size_t* response_len,
                                uint16_t* sw);

/* The card bytes of the handle's last answered card command (the ATR, or the response without
 * its status word), kept for a caller whose buffer was too small: at most `capacity` bytes into
 * `data`, the length into *len; LG_BUFFER_TOO_SMALL (with the length) when they do not fit.
 * Empty (LG_OK, *len 0) when the last card command brought no answer. */
LG_C_API lg_status lg_last_answer(lg_device* dev, uint8_t* data, size_t capacity, size_t* len);

/* What the handle's last call did (see lg_outcome). LG_OK, or LG_BAD_ARGUMENT for a NULL handle
 * or `out`. This call itself changes nothing. */
LG_C_API lg_status lg_last_outcome(lg_device* dev, lg_outcome* out);

/* The text of a result code in the table of device generation 1 or 2 ("Código desconocido" for
 * a code the table lacks; a generation other than 1 or 2 reads as 2). Static storage. */
LG_C_API const char* lg_result_text(uint16_t code, int generation);

/* From now on each trace line goes to fn(user, line) instead of standard output; fn NULL gives
 * standard output back. When it returns, the function it replaced is no longer being called
 * (but by the thread that called it, from inside fn). fn must not start a device operation: it
 * runs inside one, which would wait for itself. */
LG_C_API void lg_set_trace(lg_trace_fn fn, void* user);

/* The library's version, "MAJOR.MINOR.PATCH". Static storage. */
LG_C_API const char* lg_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LGDRIVER_C_H */
