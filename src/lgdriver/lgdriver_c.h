/**
 * \file
 * The LG device through plain C functions, for hosts written with any compiler or language
 * (MSVC, Delphi, C#, Python, Java...). Exported by the same library as the C++ classes
 * (liblgdriver.so, lgdriver.dll); no C++ type, exception or allocator crosses it.
 *
 * \par How to use it
 * \code{.c}
 * lg_device* dev = lg_device_new("/dev/ttyUSB0", 2);  // no I/O yet; "COM5" on Windows
 * lg_identity id;
 * if (lg_identify(dev, &id) != LG_OK) { lg_outcome o; lg_last_outcome(dev, &o); ... }
 * lg_device_free(dev);
 * \endcode
 *
 * \par The device and its working key
 * Every operation that talks to the device opens the port, runs one exchange and closes the
 * port again (see lg_set_keep_open), blocking the calling thread until the answer is in: a few
 * milliseconds for a device that answers, about one second for a silent one (the wait for its
 * acceptance byte; the key fetch before a command fails as soon, and the command is then not
 * sent). A device that answers part of a frame and stops holds the call at most one second for
 * each of the four reads of an exchange, twice that when the key is fetched first.
 *
 * Each device has its own working key, shared with it and moved on after every exchange: the
 * library fetches it before the first command sent to that device and again after any failed
 * exchange on it (a device result code other than 0x9000 leaves it in step and needs no new one). A
 * new handle on a port the process has already talked to uses the key that device has, so a host
 * may make a handle per operation without a key fetch each time. Which device a port name reaches
 * is looked at at every exchange, on the line actually opened: on POSIX a /dev/serial/by-id/ link
 * and the /dev/ttyUSB0 it points at are one device, and a link that udev re-points to another
 * device (a replug) gets that device's key at the next exchange, while a handle that keeps its port
 * open goes on with the device it opened; on Windows a port is known by its name without case or a
 * `\\.\` prefix ("COM5" and `\\.\com5` are one device). A device serves one host process at a time:
 * two processes that take turns on one reader put each other's key out of step (the next exchange
 * fails, safely, and the key is fetched again).
 *
 * \par Status
 * Every operation returns an ::lg_status (see there for what each value means). Every call on a
 * handle, whatever its status, replaces what lg_last_outcome reports to the thread that made it.
 *
 * \par Money on the card
 * An #LG_NO_ANSWER says only that no usable answer came; the outcome's `delivery` says how far
 * the request got (see ::lg_delivery). The library never sends a request again by itself. A host
 * whose card commands move value (a purse debit, a top-up) reads it: after #LG_NOT_SENT or
 * #LG_REJECTED the device did not act and the command may be sent again; after #LG_UNCONFIRMED
 * or #LG_ACCEPTED the card may have run it, so a command that changes the card must not be sent
 * again blindly: read the card's state first (its balance, its last transaction) and decide from
 * that.
 *
 * \par Strings and memory
 * Strings are UTF-8 (the device's result texts are Spanish and carry accents). A pointer the
 * library returns stays valid until the next call on the same handle, or for ever for the
 * static texts of lg_result_text and lg_version. Nothing is freed by the host except a handle,
 * with lg_device_free.
 *
 * \par Threads
 * Every function may be called from any thread, on any handle, also on one handle from several
 * threads. Exchanges on different devices run at the same time: each device has its own lock and
 * its own key, and handles on different devices never wait for each other. The calls on one
 * device take turns, as do the calls on one handle (threads that share a handle share its port).
 * lg_last_outcome and lg_last_answer report the calling thread's own last call on the handle.
 * (The C++ classes used directly are not part of that: they keep one working key for the whole
 * process and run one exchange at a time, and a host that mixes them with this interface on one
 * device serialises them itself.)
 *
 * \par Trace
 * Every exchange is traced line by line, in Spanish, on standard output; lg_set_trace sends the
 * lines to a function of the host instead, and lg_set_trace_file (or the environment variable
 * LGDRIVER_TRACE_FILE, for a host that cannot be changed) to a file.
 */
#ifndef LGDRIVER_C_H
#define LGDRIVER_C_H

#include <stddef.h>
#include <stdint.h>

/**
 * \def LG_C_API
 * Marks the functions of this interface as exported by the library: `__declspec(dllexport)`
 * while the DLL is built, `__declspec(dllimport)` in a Windows host, default visibility with GCC
 * and Clang (the library hides everything else). Other compilers get nothing.
 */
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

/** The shortest command APDU: CLA INS P1 P2. */
#define LG_APDU_MIN 4
/** The longest command APDU: with the action and length bytes and the padding of the link, one
 * frame carries no more. */
#define LG_APDU_MAX 285
/** The longest card answer one frame carries: a response APDU of up to 284 bytes and its status
 * word, or an ATR. A buffer of this size never gets #LG_BUFFER_TOO_SMALL. */
#define LG_ANSWER_MAX 286
/** The size of the device's time stamp (second generation), as lg_timestamp writes it. */
#define LG_TIMESTAMP_SIZE 7
/** The size of a key check value: the first 3 bytes of the encryption of 8 zero bytes under the
 * key. */
#define LG_KCV_SIZE 3

/** One device on one serial port. Opaque: made by lg_device_new, freed by lg_device_free. */
typedef struct lg_device lg_device;

/** What an operation returns. lg_last_outcome gives the detail of the calling thread's last call
 * on a handle. */
typedef enum {
    /** The device completed the command: result code 0x9000. For an APDU, whatever the card's
     * status word (which is returned, not judged). */
    LG_OK = 0,
    /** The device answered with another result code (lg_last_outcome gives it; lg_result_text
     * gives its text). */
    LG_REFUSED = 1,
    /** No usable answer: the port could not be opened (the outcome's `os_error` says why),
     * nothing came in time, the link failed, or the answer was malformed. The outcome's
     * `delivery` says whether the device may have acted. */
    LG_NO_ANSWER = 2,
    /** A NULL handle or pointer, a zero capacity, a length out of range, or an operation the
     * handle's device generation lacks; found before the device is touched. */
    LG_BAD_ARGUMENT = 3,
    /** The device answered, but the answer does not fit the caller's buffer: the needed length
     * is stored in the length output, nothing is written into the buffer, and lg_last_answer
     * gives the answer afterwards, so that nothing the card said is lost. */
    LG_BUFFER_TOO_SMALL = 4,
    /** The call was made from inside a trace callback (on the thread of the exchange that is
     * tracing) and would wait for that exchange to end: refused, nothing done. Only the device
     * operations (lg_identify ... lg_card_apdu) answer it; see lg_set_trace for what a callback
     * may call. */
    LG_BUSY = 5
} lg_status;

/** How far the request of a call got: lg_outcome's `delivery`. What a host may send again after
 * a failure depends on it (see "Money on the card" above). */
typedef enum {
    LG_NOT_SENT = 0,    /**< nothing of the command reached the line: argument refused, port not
                           opened, flush failed, or the working-key fetch before it failed */
    LG_REJECTED = 1,    /**< the device answered NAK: it did not act on the request */
    LG_UNCONFIRMED = 2, /**< the request was sent (or its sending failed part-way) and no
                           acceptance byte, or an unexpected one, came: the device may or may
                           not have acted */
    LG_ACCEPTED = 3,    /**< the device acknowledged (ACK) but its answer was missing, short,
                           malformed or failed its check: the device acted, a card command may
                           have run */
    LG_ANSWERED = 4     /**< a valid answer came, whatever its result code */
} lg_delivery;

/** Why a call on the device failed, by kind: lg_last_failure gives it, lg_failure_text says it in
 * a few English words ("no acceptance byte (ACK or NAK) within 1 s") beside the library's own
 * text, which is the device protocol's Spanish. #LG_FAILURE_NONE for a call that did not fail on
 * the device (#LG_OK, #LG_BUFFER_TOO_SMALL, #LG_BAD_ARGUMENT, #LG_BUSY). When the working-key fetch
 * before a command failed, the kind is the fetch's. */
typedef enum {
    LG_FAILURE_NONE = 0,              /**< no failure on the device */
    LG_FAILURE_PORT_NOT_OPENED = 1,   /**< the port could not be opened (lg_outcome's os_error) */
    LG_FAILURE_REQUEST_TOO_LONG = 2,  /**< the request does not fit one frame */
    LG_FAILURE_FLUSH_FAILED = 3,      /**< the port's stale input could not be discarded */
    LG_FAILURE_SEND_FAILED = 4,       /**< the request could not be sent, or only in part */
    LG_FAILURE_NO_ACCEPTANCE = 5,     /**< nothing came where ACK or NAK was due (1 s) */
    LG_FAILURE_BAD_ACCEPTANCE = 6,    /**< a byte other than ACK or NAK came there */
    LG_FAILURE_NAK = 7,               /**< the device refused the request: it did not act */
    LG_FAILURE_ANSWER_TIMEOUT = 8,    /**< ACK, then no answer within 1 s (none, or a late one) */
    LG_FAILURE_SHORT_ANSWER = 9,      /**< ACK, then an answer cut short */
    LG_FAILURE_MALFORMED_ANSWER = 10, /**< ACK, then a wrong start, echo, length or end byte */
    LG_FAILURE_CHECK_VALUE = 11,      /**< ACK, then an answer that failed its check value */
    LG_FAILURE_CONNECTION_LOST = 12,  /**< the line hung up, the cable was pulled, the network
                                         connection closed (lg_outcome's os_error) */
    LG_FAILURE_DEVICE_REFUSED = 13,   /**< the device answered a result code other than 0x9000
                                         (#LG_REFUSED) */
    LG_FAILURE_FIRMWARE = 14          /**< result code 0x9009: the firmware must be updated */
} lg_failure;

/** The device's identity, as lg_identify gives it. Byte arrays are in the order the bytes
 * travel. */
typedef struct {
    uint8_t identifier[8];  /**< "IDDaverAdozizez", the device's identifier */
    uint8_t sam_id[8];      /**< "SamID", the security module; zeros on generation 1 */
    uint8_t firmware[2];    /**< the firmware version as it travels */
    char firmware_text[16]; /**< generation 2: "1.2R3" (first byte / 10, "R", second byte);
                               generation 1: the 16-bit version in decimal. NUL-terminated. */
    uint16_t loader;        /**< the loader version (its two bytes, least significant first) */
    uint8_t state;          /**< "EstadoLG"; 0 on generation 1 */
    uint8_t generation;     /**< 1 or 2: the handle's generation, which chose the answer's
                               layout */
} lg_identity;

/** What the calling thread's last call on a handle did, as lg_last_outcome gives it. The texts
 * stay valid until that thread's next call on the handle. */
typedef struct {
    const char* error_text;    /**< the library's text of the failure ("" when none): Spanish
                                  for the device link, English for an argument refused here */
    const char* os_error_text; /**< the operating system's reason ("" when none) */
    int32_t status;            /**< the ::lg_status the call returned */
    int32_t os_error;          /**< errno on Linux, GetLastError() on Windows; 0 when none */
    uint16_t result_code;      /**< the device's result code (0x9000 success), or one the
                                  library stores itself: 3, 4, 5 for a short, malformed or
                                  unacknowledged exchange, 0xFFFF when the exchange ended before
                                  any code; 0 when the call did not reach the device */
    uint8_t answer_received;   /**< the command's getReciveAnswer(): 1 once the exchange came to
                                  the device's answer (a response read, or the acceptance byte
                                  missing or other than ACK/NAK), 0 when it ended before (port
                                  not opened, request refused with NAK, argument refused); see
                                  `delivery` for what the device did with the request */
    uint8_t delivery;          /**< an ::lg_delivery: how far the request got (#LG_NOT_SENT when
                                  the call touched no device) */
} lg_outcome;

/** How many duration buckets ::lg_statistics has: exchanges up to 2, 5, 10, 20, 50, 100, 200 and
 * 500 ms, 1, 2 and 5 s, and longer (lg_duration_bound gives each bucket's bound). */
#define LG_DURATION_BUCKETS 12
/** Room for the port's name in ::lg_statistics, its NUL included. */
#define LG_STATISTICS_PORT_SIZE 256

/** What the library counted for one port since the process started, as lg_statistics_of and
 * lg_statistics_at give it. The caller owns it and sets `size` to sizeof(lg_statistics) before
 * the call; the library fills at most that many bytes and sets `size` to what it filled, so that
 * a host built with this header works with a later library whose record has grown (and the other
 * way round: fields past `size` are left as they were). Every exchange counts, the working-key
 * fetches the library makes by itself included. */
typedef struct {
    uint32_t size;        /**< in: sizeof(lg_statistics); out: the bytes filled */
    int32_t last_failure; /**< an ::lg_failure: why the last exchange without a valid answer
                             failed (#LG_FAILURE_NONE when none did) */
    char port[LG_STATISTICS_PORT_SIZE]; /**< the port as the counters name it: its real path
                                           ("/dev/ttyUSB0" for a /dev/serial/by-id/ link), a
                                           network port's URL, "COM5"; "other" for the ports past
                                           the first 1024 */
    uint64_t requests[5];               /**< requests by how far they got, indexed by ::lg_delivery
                                           (requests[LG_ANSWERED] are the valid answers) */
    uint64_t answers_ok;                /**< answers with result code 0x9000 */
    uint64_t answers_refused;           /**< answers with another result code */
    uint64_t key_fetches;               /**< working-key requests (0x84), whatever became of them */
    uint64_t bytes_sent;                /**< bytes written to the line: frames, ACK and NAK */
    uint64_t bytes_received;            /**< bytes read from the line */
    uint64_t durations[LG_DURATION_BUCKETS]; /**< the exchanges that reached the line (all but
                                                requests[LG_NOT_SENT]) by duration, from the
                                                port's opening to the end: [i] counts those longer
                                                than bucket i-1's bound and at most bucket i's */
    double duration_seconds;                 /**< the sum of those exchanges' durations */
    double last_answer_time;  /**< when the last valid answer came, in seconds since 1970 (UTC);
                                 0 for never */
    double last_failure_time; /**< when the last exchange without a valid answer ended; 0 for
                                 never */
} lg_statistics;

/** Receives one trace line, UTF-8, NUL-terminated, without its line break; valid only during the
 * call. `user` is the pointer given to lg_set_trace. Called on the thread of the exchange, while
 * that exchange holds its device's lock, and one call at a time: with exchanges on several devices
 * in flight the library hands the lines over one after the other (each whole, never mixed), so
 * the function needs no lock of its own; a line waits only for the one being handed over. */
typedef void (*lg_trace_fn)(void* user, const char* line);

/** A handle for the device on `port` ("/dev/ttyUSB0", "COM5"; on Windows an ASCII name, which
 * the system opens through its ANSI functions), of device generation 1 or 2 (the generation
 * chooses the identification's layout and the result texts). `port` may also name a reader
 * behind a serial-port server (ser2net): "rfc2217://HOST:PORT" (telnet with serial-port control:
 * the library sets the line to 115200 bit/s, 8N1) or "socket://HOST:PORT" (the raw bytes); HOST
 * a name, an IPv4 address or a bracketed IPv6 one. Neither is encrypted nor authenticated: keep
 * them on a private network or a tunnel. A malformed one is refused by the first operation with
 * #LG_BAD_ARGUMENT and the reason, before any I/O. Does no I/O. NULL for a NULL or empty port, a
 * generation other than 1 or 2, or no memory. */
LG_C_API lg_device* lg_device_new(const char* port, int generation);

/** Closes the port if the handle holds it and frees the handle. NULL is fine. The handle must
 * not be in use by another thread. From inside a trace callback (a binding's finalizer may run
 * there) it is safe too, on any handle, the tracing one included: the handle is then freed when
 * the running exchange ends, and must not be used again from the moment of the call. */
LG_C_API void lg_device_free(lg_device* dev);

/** Keeps the port open between the handle's operations, or not. keep_open non-zero: every
 * operation on the handle (the working-key fetch before a command included) uses the same open
 * line, saving the open of every exchange; each handle may keep its own port, all at once. It is
 * closed by an operation that fails (#LG_REFUSED or #LG_NO_ANSWER), lg_set_keep_open(dev, 0),
 * lg_device_free, or an operation of another handle on the same device (the line is taken
 * exclusively: the holder lets it go first). A refused argument, lg_last_answer, lg_last_outcome
 * and the other calls that touch no device leave it open. Default 0: every operation opens and
 * closes the port. Safe from inside a trace callback (a port being used by the running exchange
 * is closed when that exchange ends). #LG_OK, or #LG_BAD_ARGUMENT for a NULL handle. */
LG_C_API lg_status lg_set_keep_open(lg_device* dev, int keep_open);

/** The device's identity (command 0x83), read with the layout of the handle's generation. On
 * #LG_OK *out is filled; otherwise it is untouched. */
LG_C_API lg_status lg_identify(lg_device* dev, lg_identity* out);

/** The device's 7-byte time stamp (command 0x81), raw as the device sends it. Second generation
 * only: #LG_BAD_ARGUMENT on a generation-1 handle. `stamp` holds #LG_TIMESTAMP_SIZE bytes and is
 * written on #LG_OK only. */
LG_C_API lg_status lg_timestamp(lg_device* dev, uint8_t* stamp);

/** Fetches fresh working-key material from the device (command 0x84) and makes it the working
 * key of the handle's device (port), whether or not that port had one. `kcv` (#LG_KCV_SIZE
 * bytes, may be NULL) receives, on #LG_OK, the key check value of the key the device handed out,
 * never the key. The other operations fetch a key by themselves when they need one; this is for
 * a host that wants fresh material at a moment of its own choosing. */
LG_C_API lg_status lg_init_working_key(lg_device* dev, uint8_t* kcv);

/** Powers the card on and gives its ATR: at most `capacity` bytes into `atr`, its length into
 * *atr_len. #LG_BAD_ARGUMENT for a NULL pointer or a zero capacity; #LG_BUFFER_TOO_SMALL (with
 * the length) when the ATR does not fit, and lg_last_answer then gives it. On any other failure
 * neither `atr` nor *atr_len is written. */
LG_C_API lg_status lg_card_power_on(lg_device* dev, uint8_t* atr, size_t capacity, size_t* atr_len);
/** Resets the card warm and gives its ATR, as lg_card_power_on does. */
LG_C_API lg_status lg_card_warm_reset(lg_device* dev, uint8_t* atr, size_t capacity,
                                      size_t* atr_len);
/** Resets the card cold and gives its ATR, as lg_card_power_on does. The cold reset's 32-bit
 * parameter travels least significant byte first; the device gives it meaning. */
LG_C_API lg_status lg_card_cold_reset(lg_device* dev, uint32_t parameter, uint8_t* atr,
                                      size_t capacity, size_t* atr_len);
/** Powers the card off. */
LG_C_API lg_status lg_card_power_off(lg_device* dev);

/** Sends a command APDU of #LG_APDU_MIN to #LG_APDU_MAX bytes to the card and gives its response
 * without the status word (at most `capacity` bytes into `response`, its length into
 * *response_len) and the status word in *sw (SW1 * 256 + SW2). #LG_OK whenever the card
 * answered, 0x9000 or not. A card answer without a status word is #LG_NO_ANSWER. With
 * #LG_BUFFER_TOO_SMALL *sw and *response_len are set and lg_last_answer gives the response; on
 * any other failure no output is written. #LG_BAD_ARGUMENT for a NULL pointer, a length out of
 * range or a zero capacity. */
LG_C_API lg_status lg_card_apdu(lg_device* dev, const uint8_t* apdu, size_t apdu_len,
                                uint8_t* response, size_t capacity, size_t* response_len,
                                uint16_t* sw);

/** The card bytes of the calling thread's last answered card command on the handle (the ATR, or
 * the response without its status word), kept for a caller whose buffer was too small: at most
 * `capacity` bytes into `data`, the length into *len; #LG_BUFFER_TOO_SMALL (with the length)
 * when they do not fit. Empty (#LG_OK, *len 0) when that card command brought no answer. Safe
 * from inside a trace callback. */
LG_C_API lg_status lg_last_answer(lg_device* dev, uint8_t* data, size_t capacity, size_t* len);

/** What the calling thread's last call on the handle did (see ::lg_outcome); all zero (#LG_OK,
 * #LG_NOT_SENT, empty texts) before its first. Another thread's calls on the same handle do not
 * change it. #LG_OK, or #LG_BAD_ARGUMENT for a NULL handle or `out`. This call itself changes
 * nothing. Safe from inside a trace callback. */
LG_C_API lg_status lg_last_outcome(lg_device* dev, lg_outcome* out);

/** Why the calling thread's last call on the handle failed, by kind (see ::lg_failure);
 * #LG_FAILURE_NONE before its first call, for a NULL handle, and when that call did not fail on
 * the device. Safe from inside a trace callback. */
LG_C_API lg_failure lg_last_failure(lg_device* dev);

/** A failure kind in a few English words, for people reading a log or a screen: "the device
 * refused the request (NAK): it did not act on it". "" for #LG_FAILURE_NONE and unknown values.
 * Static storage. */
LG_C_API const char* lg_failure_text(lg_failure failure);

/** The counters of the device the handle's last exchange reached (of the port its name names,
 * before its first), into *out (see ::lg_statistics for `size`): all zero but the port's name
 * when nothing was exchanged there. #LG_OK; #LG_BAD_ARGUMENT for a NULL pointer or a `size`
 * smaller than the record's first two fields. No device is touched. Safe from inside a trace
 * callback. */
LG_C_API lg_status lg_statistics_of(lg_device* dev, lg_statistics* out);

/** How many ports the process has counters for: every port any handle exchanged with, in the
 * order they were first used; it only grows. */
LG_C_API size_t lg_statistics_count(void);

/** The counters of the port at `index` (0 to lg_statistics_count() - 1) into *out, as
 * lg_statistics_of does. #LG_BAD_ARGUMENT past the end, for a NULL `out` or a short `size`. */
LG_C_API lg_status lg_statistics_at(size_t index, lg_statistics* out);

/** The upper bound, in seconds, of duration bucket `index` of ::lg_statistics (0.002 for bucket
 * 0 ... 5 for bucket 10); a negative number for the last bucket, which has none, and past it. */
LG_C_API double lg_duration_bound(size_t index);

/** The text of a result code in the table of device generation 1 or 2 ("Código desconocido" for
 * a code the table lacks; a generation other than 1 or 2 reads as 2). Static storage. */
LG_C_API const char* lg_result_text(uint16_t code, int generation);

/** Sends the trace to a function of the host. From now on each trace line goes to fn(user, line)
 * instead of the default destination (the trace file if one is set, else standard output); fn
 * NULL gives the default back (also when a C++ host had set a sink of its own). When it returns,
 * the function it replaced is no longer being called (but by the thread that called it, from
 * inside fn).
 *
 * The line is exactly what standard output would show, terminal colour sequences included: a
 * destination that is not a terminal drops every `\x1b[` and what follows it up to and including
 * the first byte from '@' to '~'. lg_trace_port() gives the port the line is about.
 *
 * What fn may call: fn runs inside a device operation, on its thread. lg_device_new,
 * lg_device_free, lg_set_keep_open, lg_last_outcome, lg_last_answer, lg_result_text,
 * lg_set_trace, lg_set_trace_file, lg_last_trace_error, lg_trace_port and lg_version are safe
 * there, on any handle. A device operation (lg_identify, lg_timestamp, lg_init_working_key,
 * lg_card_*) would wait for the exchange it runs in: it is refused with #LG_BUSY. */
LG_C_API void lg_set_trace(lg_trace_fn fn, void* user);

/** Sends the trace to a file. Makes `path` (UTF-8 on POSIX; the ANSI code page on Windows) the
 * trace file, the default destination in place of standard output; a function set with
 * lg_set_trace still takes the lines while it is set. NULL gives standard output back.
 *
 * Each line of the file: the local time (ISO 8601 with microseconds and UTC offset), the thread
 * id, the port of the exchange ("-" outside one), then the trace line as standard output shows
 * it but without colour sequences, each part separated by one space, ending in "\n":
 * \code{.unparsed}
 * 2026-12-13T10:11:12.123456+01:00 4242 /dev/ttyUSB0 ACK LG Recibido
 * \endcode
 * The file also records what standard output never shows, so that `lgctl trace` reads an exchange
 * back whole: the device's NAK, as a line "NAK LG Recibido" after the request (a NAK from a
 * request that got nothing at all); why an exchange failed, as "Falla " and the kind's name of
 * ::lg_failure in lower case ("Falla no_acceptance"), with the system's reason where there was one
 * ("Falla connection_lost (error 32: Broken pipe)"); and which command a working-key fetch is for
 * ("Clave de trabajo para CMD_LG_ADS"). A host's function or sink never gets those lines.
 *
 * The file holds card data: it is opened for append (never truncated), and only a regular file
 * of the calling user is taken. On POSIX a symbolic link at the path is refused (never
 * followed), as are a device, a FIFO and another user's file; a new file is created with mode
 * 0600 and an existing one with a wider mode is brought to 0600 (or refused when that fails). On
 * Windows a symbolic link or other reparse point at the path is refused, and a new file gets an
 * ACL for the calling user alone. Each line is written with one write, so that a crash loses
 * nothing written before it; a line cut short by a full disk is ended before the next one. When
 * the file reaches LGDRIVER_TRACE_MAX_KB kilobytes of 1024 bytes (an environment variable: a
 * positive whole number, anything else keeps the default 10240) it is renamed to `<path>.1`,
 * replacing an older one, and a new file starts; several processes may share the file, and one
 * of them rotates it under the file's lock while the others follow. At each exchange (and each
 * second) the library checks that the path still names its file, and opens the path again when
 * the file was deleted or moved away (logrotate without copytruncate). Without a call, the
 * environment variable LGDRIVER_TRACE_FILE names the file, read at the first trace line of the
 * process (a file it names that cannot be taken is said in one line on standard error with the
 * reason, and the trace stays on standard output).
 *
 * #LG_OK; #LG_BAD_ARGUMENT for an empty path; #LG_NO_ANSWER when the file cannot be opened or is
 * refused (the trace then stays where it was, and lg_last_trace_error gives the reason: the
 * system's, or what is wrong with the file, e.g. "it is a symbolic link, and the trace is written
 * to a regular file only"). */
LG_C_API lg_status lg_set_trace_file(const char* path);

/** Why the calling thread's last lg_set_trace_file failed ("" when it did not), at most 511
 * bytes. Valid until that thread's next lg_set_trace_file. */
LG_C_API const char* lg_last_trace_error(void);

/** The port of the exchange whose trace line is being delivered, as its handle names it: for a
 * trace function, during its call ("" outside an exchange). */
LG_C_API const char* lg_trace_port(void);

/** The library's version, "MAJOR.MINOR.PATCH" (LGDRIVER_VERSION of the build). Static
 * storage. */
LG_C_API const char* lg_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LGDRIVER_C_H */
