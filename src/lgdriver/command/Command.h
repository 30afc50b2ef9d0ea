/// \file
/// Command, the base of every device operation, and the sizes of its frame buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lgdriver/export.h"
#include "lgdriver/campos/Campo.h"
#include "lgdriver/crypto/des3.h"
#include "lgdriver/platform/serialPort_c.h"

/// Size of each frame buffer (txFrame, rxFrame, respData).
inline constexpr int LG_BUFFER_SIZE = 297;
/// The bytes of a request frame around its data field: start byte, command, two length bytes,
/// two check bytes, end byte. A request carries at most LG_BUFFER_SIZE - LG_MIN_MSG_LEN = 290
/// data bytes, padding included.
inline constexpr int LG_MIN_MSG_LEN = 7;

/// One device operation, and the serial port it runs on. Concrete commands (CMD_LG_*) set the
/// command byte and their field lists in their constructors and inherit the transaction.
///
/// Request blocks the calling thread: up to one second for each of at most four reads. The
/// working key is shared by the whole process: the first command of the process, and the first
/// after any failed transaction, first fetches fresh key material from the device with a
/// working-key exchange of its own on the same port (traced as CMD_LG_S2_IWK), which may block
/// as long again. Every step is traced (on standard output unless lg::setTraceSink or
/// lg::setTraceFile sent the trace elsewhere). Nothing is thrown for a device or link failure:
/// the result is the return value, with the detail in getCAR, getErrorString and
/// getReciveAnswer; running out of memory is the only exception that reaches the host. Since
/// the working key is process-wide, transactions must run one at a time, whatever the number of
/// command objects, ports and threads; the C interface does that for its hosts.
///
/// The command owns its buffers and strings; its field lists point at fields it does not own
/// (they are members of the concrete command).
class LG_API Command : public serialPort_c {
  public:
    /// No fields, command code 0, result code 0xACAC, no port name, automatic closing on, the
    /// buffers zeroed. Nothing is opened.
    Command();

    // The order of these virtual operations is part of the class layout hosts are built with.

    /// Runs one complete exchange for this command; Request calls it, and overrides of Request
    /// call it around their own work. In order: the working-key fetch when none is ready (see
    /// the class), opening the port at 115200 bit/s (unless it is open and automatic closing is
    /// off), loadCamposIn, the request frame (enciphered for command 0x8E and for command codes
    /// with bit 7 clear), flushing stale input, sending, one second's wait for ACK or NAK,
    /// reading and checking the answer, deciphering it, the working-key update, ParseResponse
    /// when the answer carries data, ACK, and closing the port when automatic closing is on.
    ///
    /// True exactly when the device answered with result code 0x9000. Otherwise getCAR says why
    /// (the device's code, or one of the library's: see getCAR) and getErrorString may add a
    /// text. A failed exchange closes the port and makes the next command fetch a new working
    /// key; a device result code other than 0x9000 keeps the key in step and leaves the port as
    /// automatic closing says, but for 0x9009 (the firmware must be updated), which closes it.
    /// Nothing is ever sent twice: a NAK or a missing answer ends the transaction.
    virtual bool processRequest();
    /// Closes the port (with automatic closing off too: the serial port releases it) and wipes
    /// the decipher schedule. The fields belong to the concrete command.
    virtual ~Command();
    /// Runs the transaction: in Command, processRequest, with every trace line of it (the key
    /// fetch included) naming this command's port. True when the device answered 0x9000.
    virtual bool Request();
    /// Splits the answer's data (respData) into the output fields, in list order, each taking
    /// as many bytes as its size. A field the answer does not fully cover gets zeros for the
    /// missing bytes, and the result is then false; true when every field was covered. Called
    /// by processRequest only for an answer that carries data; its result is not used there.
    virtual bool ParseResponse();
    /// Prints the command's name and every input and output field (name, type, size, value and
    /// hexadecimal bytes) as a small tree on standard output, whatever the trace's destination.
    /// The answer of a working-key command (0x84) is key material and shows as `**` per byte.
    virtual void mostrarCampos();
    /// Concatenates the input fields' bytes, each field its size in bytes, into payload and sets
    /// payloadLen; stops at the end of payload. processRequest calls it before framing.
    virtual void loadCamposIn();
    /// True once the last exchange came to the device's answer: a response frame was read, or
    /// the acceptance byte was missing or neither ACK nor NAK. False after construction and when
    /// the exchange ended before (the device answered NAK, the request could not be sent). A
    /// port that cannot be opened, or a failed working-key fetch, leaves it as the previous
    /// exchange left it.
    virtual bool getReciveAnswer();
    /// Writes the local time into timeStamp: day, month, year - 2000, hour, minute, second; all
    /// zero when the local time cannot be had. The library itself does not use it.
    virtual void loadTimeStamp();
    /// The local time as pairs of digits without separators: year - 2000, month, day, hour,
    /// minute, second ("260304130509" for 13:05:09 on 4 March 2026); empty when the local time
    /// cannot be had.
    virtual std::string getStrTime();
    /// The result code of the last transaction, 0 to 65535: the device's own (0x9000 success,
    /// 0x9009 firmware to be updated; lg_result_text and getCANDescription give the texts), or
    /// one the library stores itself: 0xACAC before any transaction, 0xFFFF when the transaction
    /// failed before the device accepted the request (port, payload size, flush, send, NAK), 5
    /// when the acceptance byte was missing or unexpected, 3 for an answer shorter than 7 bytes,
    /// 4 for a malformed answer; the fetching command's code when the working-key fetch failed.
    /// An answer refused for its check value or its enciphered length keeps the code it carried,
    /// so a false Request may come with 0x9000 here: the device acted, the answer was lost.
    virtual int getCAR();
    /// Prints the result for a person on standard output, with the first-generation texts: a
    /// line break, the command's name, " --> Resultado [CAR]: ", "[Error] " unless the code is
    /// 0x9000, the code's text and the code in brackets (`[0x9ff0]`), and a line break; when no
    /// answer came (getReciveAnswer false) the no-answer text instead of code and text.
    /// Standard output's numbers are in decimal without base prefix afterwards.
    virtual void mostrarCAR();
    /// As mostrarCAR, with the second-generation texts and the label " --> Resultado [CAR S2]: ",
    /// without the leading line break and ending in two line breaks.
    virtual void mostrarCAR_S2();
    /// The code in brackets and its first-generation text (`[0x9000] ` and the text), whatever
    /// the command's generation and whether an answer came. Prints nothing.
    virtual std::string getCANDescription();
    /// The report of mostrarCAR_S2 as a string after `prefix`, without its line breaks (but for
    /// the no-answer text, which ends in one). A non-empty prefix, usually a terminal colour,
    /// is closed by the reset sequence `ESC [0m` at the end. Prints nothing.
    virtual std::string getCAR_S2(std::string prefix);
    /// A one-line view of the last request frame: iMsgLen bytes from its start byte, each in
    /// lower-case hexadecimal with a 0x prefix ("0" for a zero byte) and a space, then
    /// " <-- size : " and iMsgLen. Prints nothing.
    virtual std::string getMsgData();
    /// The result code in lower-case hexadecimal, without prefix or leading zeros ("9000").
    virtual std::string getCARCode();

    /// The port the following transactions open: "/dev/ttyUSB0", "COM5". A wrong or empty name
    /// shows only when the transaction opens the port.
    void setPortName(std::string name);
    /// The port name set with setPortName.
    std::string getPortName();
    /// The text of the last failure (Spanish, UTF-8); empty after construction. The library
    /// never clears it: a successful transaction leaves an earlier failure's text in place, and
    /// a device result code other than 0x9000 (but 0x9009) sets none; getCAR tells those apart.
    std::string getErrorString();
    /// True (the default): every transaction opens the port and closes it before it returns.
    /// False: the port stays open after a successful transaction and the next one reuses it; a
    /// failed transaction closes it all the same.
    void setAutomaticClose(bool value);
    /// Sends one byte on the port; the result is the port's send result (1, or 0 when it could
    /// not be sent). The port must be open. The library's exchanges do not use it.
    unsigned int send(unsigned char byte);
    /// Redraws a 50-column progress bar in place on standard output (no line break): current *
    /// 100 / total percent, an empty bar for a total of 0. For hosts; the library does not use
    /// it, and it is not a trace line.
    void animacionProgreso(int current, int total);

    /// The decryption schedule of the last deciphered answer, built from the working key; wiped
    /// by the destructor.
    des3_context decipherCtx;
    /// The last request frame as sent, its data enciphered when the command is: STX, command,
    /// length (least significant byte first), data and padding, check value, ETX.
    unsigned char txFrame[LG_BUFFER_SIZE];
    /// The last response frame as read; its data deciphered once the frame passed its checks.
    unsigned char rxFrame[LG_BUFFER_SIZE];
    /// The data of the last valid response, in clear: what ParseResponse splits.
    unsigned char respData[LG_BUFFER_SIZE];
    /// The data length of the last request frame, padding included.
    int iMsgLen;
    /// The bytes of the last response frame read.
    int iRspLen;
    /// The data length the last response header announced.
    int DataRespLen;
    /// The command byte, set by the concrete command's constructor; only its low 8 bits travel.
    int commandCode;
    /// The input fields' bytes end to end, as loadCamposIn left them.
    unsigned char payload[300];
    /// The bytes of payload in use.
    int payloadLen;
    /// The local time as loadTimeStamp left it (see there).
    unsigned char timeStamp[6];
    /// The input fields in the order they travel; not owned (members of the concrete command).
    std::vector<Campo*> camposIn;
    /// The output fields in the order the answer fills them; not owned.
    std::vector<Campo*> camposOut;
    /// The class name ("CMD_LG_OID"), which the trace and the error texts show.
    std::string commandName;
    /// What getReciveAnswer returns.
    bool reciveAnswer;
    /// What getCAR returns.
    std::uint16_t CAR;
    /// What setAutomaticClose set.
    bool automaticClose;
    /// What setPortName set.
    std::string portName;
    /// What getErrorString returns; a host may clear it before a Request.
    std::string errorString;
};
