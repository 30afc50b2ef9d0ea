// The request transaction: one complete exchange with the device for any command.
#include <chrono>
#include <cstring>
#include <string>

#include "lgdriver/command/Command.h"
#include "lgdriver/command/exchange_key.h"
#include "lgdriver/command/exchange_observer.h"
#include "lgdriver/command/failure.h"
#include "lgdriver/command/delivery.h"
#include "lgdriver/command/frame.h"
#include "lgdriver/command/trace.h"
#include "lgdriver/commands/CMD_LG_S2_IWK.h"

using lg::detail::trace;
using lg::detail::TraceLine;

namespace {

constexpr int kWorkingKeyCommand = 0x84;
constexpr const char* kBold = "\x1b[1;33m";
constexpr const char* kDim = "\x1b[0;33m";
constexpr const char* kReset = "\x1b[0m";

// The dump of a response; the data of a working-key answer is key material and never shown.
void trace_response(const Command& c, const char* label) {
    TraceLine line;
    line.text(kDim).text(c.commandName).text(label);
    if (c.commandCode == kWorkingKeyCommand && c.iRspLen >= 9) {
        const int dataLen = c.iRspLen - 9;
        line.hex_bytes(c.rxFrame, 6).masked(static_cast<size_t>(dataLen));
        line.hex_bytes(c.rxFrame + 6 + dataLen, 3);
    } else {
        line.hex_bytes(c.rxFrame, static_cast<size_t>(c.iRspLen));
    }
    line.text(kReset).emit();
}

void trace_request(const Command& c, const char* label) {
    TraceLine()
        .text(kBold)
        .text(c.commandName)
        .text(label)
        .hex_bytes(c.txFrame, static_cast<size_t>(c.iMsgLen + LG_MIN_MSG_LEN))
        .text(kReset)
        .emit();
}

// When the transaction returns: its failure, if any, recorded in the trace file with the system's
// reason (a pulled cable reads as a lost line there, not as a missing answer), and the exchange
// reported to the thread's observer, if any.
class Observed {
  public:
    explicit Observed(const Command& c) : command_(c) { restart(); }
    ~Observed() {
        if (records_failure_) record_failure();
        lg::detail::ExchangeObserver* observer = lg::detail::exchange_observer;
        if (observer == nullptr) return;
        lg::detail::ExchangeRecord r;
        r.command = command_.commandCode & 0xFF;
        r.delivery = lg::detail::last_delivery;
        r.failure = lg::detail::last_failure;
        r.result = command_.CAR;
        r.bytes_out = bytes_out;
        r.bytes_in = bytes_in;
        r.duration_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
        observer->exchanged(r);
    }
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;
    // The key fetch before a command is an exchange of its own: the command's starts after it.
    void restart() {
        if (lg::detail::exchange_observer != nullptr) start_ = std::chrono::steady_clock::now();
    }
    // The key fetch before the command failed and recorded why: the command, which never went
    // out, adds nothing to it.
    void fetch_failed() { records_failure_ = false; }

    std::uint32_t bytes_out = 0;
    std::uint32_t bytes_in = 0;

  private:
    // "Falla no_acceptance", "Falla connection_lost (error 32: Broken pipe)".
    void record_failure() {
        using lg::detail::Failure;
        const Failure f = lg::detail::last_failure;
        // A NAK has its own record; an answer with another result code is no failure of the link.
        if (f == Failure::none || f == Failure::nak || f == Failure::device_refused ||
            f == Failure::firmware)
            return;
        if (!lg::detail::trace_file_is_destination()) return;
        std::string text = std::string("Falla ") + lg::detail::failure_key(f);
        const int os_error = command_.lastError();
        if (os_error != 0 && os_error_matters(f))
            text += " (error " + std::to_string(os_error) + ": " + command_.lastErrorText() + ")";
        lg::detail::trace_file_record(text.c_str());
    }
    static bool os_error_matters(lg::detail::Failure f) {
        using lg::detail::Failure;
        return f == Failure::port_not_opened || f == Failure::flush_failed ||
               f == Failure::send_failed || f == Failure::connection_lost;
    }

    const Command& command_;
    std::chrono::steady_clock::time_point start_;
    bool records_failure_ = true;
};

}  // namespace

bool Command::processRequest() {
    using namespace lg::detail;
    // The process-wide key for the C++ classes; the device's own when the C interface runs this.
    ExchangeKey keys = ExchangeKey::current();
    last_delivery = Delivery::not_sent;
    last_failure = Failure::none;
    // Every line of this exchange, the key fetch before it included, names its port: the
    // commands that override Request come here too.
    TracePortScope port(portName);
    Observed observed(*this);

    // Without a working key, fetch one first with a working-key command of our own.
    if (!keys.ready() && commandCode != kWorkingKeyCommand) {
        CAR = 0xF0F0;
        keys.set_ready(true);
        // The initialiser opens the same port; a port this command still holds would lock it out.
        closePort();
        // Which command the fetch is for: in the trace file, a failed fetch names it.
        if (trace_file_is_destination())
            trace_file_record(("Clave de trabajo para " + commandName).c_str());
        CMD_LG_S2_IWK init;
        init.setPortName(portName);
        init.setAutomaticClose(automaticClose);
        if (!init.Request()) {
            CAR = init.CAR;
            adoptLastError(init);
            keys.set_ready(false);
            closePort();
            last_delivery = Delivery::not_sent;  // this command never went out; why is the fetch's
            observed.fetch_failed();
            return false;
        }
        last_delivery = Delivery::not_sent;
        last_failure = Failure::none;
        observed.restart();
    }

    DataRespLen = 0;
    CAR = 0xFFFF;
    TraceLine().text("Abriendo ").text(portName).emit();
    if (!isOpened() || automaticClose) {
        if (!open(portName.c_str(), 115200)) {
            errorString = "Error open port command " + commandName;
            last_failure = Failure::port_not_opened;
            keys.set_ready(false);
            closePort();
            return false;
        }
    }

    reciveAnswer = false;
    loadCamposIn();
    iMsgLen = payloadLen;
    const bool enciphered = is_enciphered(commandCode);
    // Padding can push an enciphered payload of 289 or 290 bytes past the frame buffer: such a
    // payload is refused like an oversized one.
    const int padded = (enciphered && iMsgLen != 0) ? (iMsgLen + 7) / 8 * 8 : iMsgLen;
    if (iMsgLen > kMaxPayload || padded > kMaxPayload) {
        errorString = "Error iMsgLen > LG_BUFFER_SIZE - LG_MIN_MSG_LEN commnad " + commandName;
        last_failure = Failure::request_too_long;
        keys.set_ready(false);
        closePort();
        return false;
    }

    // Frame: STX, command, length (LSB first), data and padding, CRC over the clear data, ETX.
    std::memset(txFrame + 4 + payloadLen, PADDING_BYTE, static_cast<size_t>(padded - payloadLen));
    iMsgLen = padded;
    txFrame[0] = STX;
    txFrame[1] = static_cast<unsigned char>(commandCode & 0xFF);
    txFrame[2] = static_cast<unsigned char>(iMsgLen & 0xFF);
    txFrame[3] = static_cast<unsigned char>(iMsgLen >> 8);
    if (iMsgLen != 0) std::memcpy(txFrame + 4, payload, static_cast<size_t>(payloadLen));
    const std::uint16_t txCrc = crc16(txFrame + 1, static_cast<std::uint16_t>(iMsgLen + 3));
    txFrame[4 + iMsgLen] = static_cast<unsigned char>(txCrc >> 8);
    txFrame[5 + iMsgLen] = static_cast<unsigned char>(txCrc & 0xFF);
    txFrame[6 + iMsgLen] = ETX;
    trace_request(*this, "(Sin encriptar) --> ");
    if (enciphered && iMsgLen != 0) keys.encipher(txFrame + 4, iMsgLen);
    trace_request(*this, "(Encriptado) --> ");

    if (flush() == 0) {
        errorString = "Error en flush";
        last_failure = Failure::flush_failed;
        keys.set_ready(false);
        closePort();
        return false;
    }

    // A failed attempt closes the port and leaves the working key for the next command to
    // fetch again; a refused response is answered with NAK and still moves the key on, as the
    // device does once it has accepted the request.
    auto fail = [&] {
        closePort();
        keys.set_ready(false);
        if (errorString.empty()) errorString = "No se que paso";
        return false;
    };
    auto refuse = [&] {
        keys.set_ready(false);
        trace("Se envia NAK");
        observed.bytes_out += send(NAK);
        keys.update();
        return fail();
    };

    // One attempt: a refused exchange ends the transaction, and the next command starts over
    // with a fresh working key.
    const auto frameLen = static_cast<std::uint32_t>(iMsgLen + LG_MIN_MSG_LEN);
    // From here on the device may have the request, or part of it.
    last_delivery = Delivery::unconfirmed;
    const std::uint32_t sent = serialPort_c::send(txFrame, frameLen);
    observed.bytes_out += sent;
    if (sent == 0) {
        errorString = "Error - En el envio del mensaje al LG";
        last_failure = is_hang_up(lastError()) ? Failure::connection_lost : Failure::send_failed;
        return fail();
    }
    unsigned char acceptance = 0xFF;
    const std::uint32_t count = recv(&acceptance, 1, kReadTimeoutMs);
    observed.bytes_in += count;
    if (count != 1 || (acceptance != ACK && acceptance != NAK)) {
        if (count != 1) {
            TraceLine().text("Error recibiendo la respuesta del LG ").dec(count).emit();
            // A request that went out only in part is why nothing came back.
            last_failure = is_hang_up(lastError()) ? Failure::connection_lost
                           : sent < frameLen       ? Failure::send_failed
                                                   : Failure::no_acceptance;
        } else {
            TraceLine().text("LG answer invalido: ").hex_number(acceptance).emit();
            last_failure = Failure::bad_acceptance;
        }
        keys.set_ready(false);
        reciveAnswer = true;
        CAR = 5;
        errorString = "Error - No se recibio la aceptacion del LG";
        return fail();
    }
    if (acceptance == NAK) {
        lg::detail::trace_file_record("NAK LG Recibido");
        last_delivery = Delivery::rejected;
        last_failure = Failure::nak;
        keys.set_ready(false);
        errorString = "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg";
        pause_ms(1);
        return fail();
    }
    trace("ACK LG Recibido");
    last_delivery = Delivery::accepted;

    iRspLen = read_frame(*this, rxFrame);
    observed.bytes_in += static_cast<std::uint32_t>(iRspLen);
    reciveAnswer = true;
    if (iRspLen < 7) {
        last_failure =
            last_frame_failure != Failure::none ? last_frame_failure : Failure::short_answer;
        CAR = 3;
        errorString =
            "Error - Respuesta del LG es menor a la minima. iRspLen: " + std::to_string(iRspLen);
        return refuse();
    }
    CAR = static_cast<std::uint16_t>(rxFrame[2] * 256 + rxFrame[3]);
    DataRespLen = rxFrame[4] + rxFrame[5] * 256;
    if (rxFrame[0] != STX || rxFrame[1] != (commandCode & 0xFF) ||
        DataRespLen != iRspLen - kResponseOverhead || rxFrame[iRspLen - 1] != ETX) {
        last_failure =
            last_frame_failure != Failure::none ? last_frame_failure : Failure::malformed_answer;
        keys.set_ready(false);
        reciveAnswer = true;
        CAR = 4;
        errorString = "Error - Formato invalido del mensaje de respuesta del LG";
        return refuse();
    }
    trace_response(*this, "(Encriptado) <-- ");
    if (enciphered && DataRespLen != 0) {
        if (DataRespLen % 8 != 0) {
            errorString = "Error - DataRespLen: " + std::to_string(DataRespLen);
            last_failure = Failure::malformed_answer;
            keys.update();
            return fail();
        }
        keys.decipher(&decipherCtx, rxFrame + 6, DataRespLen);
    }
    trace_response(*this, "(Desencriptado) <-- ");
    // CRC over command, result, length and the clear data, MSB first.
    const std::uint16_t rxCrc = crc16(rxFrame + 1, static_cast<std::uint16_t>(DataRespLen + 5));
    if (rxCrc != rxFrame[iRspLen - 3] * 256 + rxFrame[iRspLen - 2]) {
        last_failure = Failure::check_value;
        return refuse();
    }
    std::memcpy(respData, rxFrame + 6, static_cast<size_t>(iRspLen - kResponseOverhead));
    last_delivery = Delivery::answered;
    keys.update();
    if (DataRespLen != 0) ParseResponse();
    const unsigned int acked = send(ACK);
    observed.bytes_out += acked;
    TraceLine().text("Respondiendo ACK ").dec(acked).emit();
    if (automaticClose) closePort();
    // Only an answer that delivered key material makes the working key valid: after a refusal
    // the handover loads whatever the fields held before, which the device does not share.
    if (commandCode == kWorkingKeyCommand) keys.set_ready(CAR == 0x9000 && DataRespLen != 0);
    if (rxFrame[2] == 0x90 && rxFrame[3] == 0x09) {
        errorString = "[[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]";
        last_failure = Failure::firmware;
        closePort();
        return false;
    }
    if (getCAR() != 0x9000) {
        last_failure = Failure::device_refused;
        return false;
    }
    return true;
}
