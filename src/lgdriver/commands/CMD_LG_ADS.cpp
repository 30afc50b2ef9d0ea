/*
 * Drives the card slot. Each action sets TipoAccion, LargoDataIn and, where it has data, DataIn,
 * then calls Request, which empties the answer fields, rebuilds the input list with filler and
 * runs processRequest. ParseResponse splits the answer into answerLen and DataOut, and the actions
 * copy from these into the caller's buffers.
 */
#include "lgdriver/commands/CMD_LG_ADS.h"

#include <cstring>

#include "lgdriver/command/trace.h"

namespace {

// Reads the field's first two bytes, least significant first: bytes 0x1D, 0x01 give 0x011D, which
// is 285.
std::uint16_t u16_of(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return static_cast<std::uint16_t>(v[0] | (v[1] << 8));
}

}  // namespace

CMD_LG_ADS::CMD_LG_ADS() {
    commandCode = 0x8E;
    commandName = "CMD_LG_ADS";
    camposIn.push_back(TipoAccion.Ini("TipoAccion", -1));
    camposIn.push_back(LargoDataIn.Ini("LargoDataIn", -1));
}

CMD_LG_ADS::~CMD_LG_ADS() = default;

bool CMD_LG_ADS::Request() {
    // An earlier answer must not pass for this one when the device succeeds without data.
    answerLen.setValue(static_cast<std::uint16_t>(0));
    DataOut.setSize(0);

    // DataIn is sized from LargoDataIn, so every action sets that length before it calls Request.
    const int dataLen = u16_of(LargoDataIn);
    DataIn.Ini("DataIn", dataLen);
    if (dataLen == 0) DataIn.setSize(0);

    // Rebuilding the list on every call keeps a PaddingIn from an earlier request out of a request
    // that needs none.
    camposIn.assign({&TipoAccion, &LargoDataIn, &DataIn});
    // The 3 counts the action byte and the two length bytes. A 4-byte cold-reset parameter gives
    // 7, so one filler byte. An empty request gives 3, so five. A 5-byte APDU gives 8 and no
    // filler.
    const int r = (dataLen + 3) % 8;
    if (r != 0) {
        PaddingIn.Ini("PaddingIn", 8 - r);
        std::memset(PaddingIn.getValue(), 0xCA, static_cast<size_t>(8 - r));
        camposIn.push_back(&PaddingIn);
    }
    return processRequest();
}

bool CMD_LG_ADS::ParseResponse() {
    // Without two bytes there is no length, and the answer fields stay as Request emptied them.
    if (DataRespLen < 2) return false;
    const int len = respData[0] | (respData[1] << 8);
    // A length beyond the data received is no answer at all: leave it empty.
    if (len > DataRespLen - 2 || len > kCampoCapacity) {
        answerLen.setValue(static_cast<std::uint16_t>(0));
        DataOut.setSize(0);
        return false;
    }
    // With DataRespLen 8 and a length of 6, the check passes because 6 ≤ 8 − 2, and the six bytes
    // after the length go to DataOut.
    answerLen.setValue(static_cast<std::uint16_t>(len));
    DataOut.Ini("DataOut", len);
    if (len == 0) DataOut.setSize(0);
    DataOut.setValue(respData + 2);
    return true;
}

bool CMD_LG_ADS::Deactivate() {
    TipoAccion.setValue(static_cast<unsigned char>(0));
    LargoDataIn.setValue(static_cast<std::uint16_t>(0));
    return Request();
}

bool CMD_LG_ADS::runAtrAction(unsigned char action, unsigned char* atr, unsigned char& atrLen) {
    TipoAccion.setValue(action);
    if (!Request()) return false;
    // Only the low byte is kept: an answer length of 0x0113 gives an atrLen of 0x13.
    atrLen = static_cast<unsigned char>(u16_of(answerLen) & 0xFF);
    std::memcpy(atr, DataOut.getValue(), atrLen);
    return true;
}

bool CMD_LG_ADS::Activate(unsigned char* atr, unsigned char& atrLen) {
    LargoDataIn.setValue(static_cast<std::uint16_t>(0));
    return runAtrAction(1, atr, atrLen);
}

bool CMD_LG_ADS::WarmReset(unsigned char* atr, unsigned char& atrLen) {
    LargoDataIn.setValue(static_cast<std::uint16_t>(0));
    return runAtrAction(2, atr, atrLen);
}

bool CMD_LG_ADS::ColdReset(unsigned int parameter, unsigned char* atr, unsigned char& atrLen) {
    // The parameter 0x01020304 travels as 04 03 02 01.
    LargoDataIn.setValue(static_cast<std::uint16_t>(4));
    const unsigned char p[4] = {
        static_cast<unsigned char>(parameter), static_cast<unsigned char>(parameter >> 8),
        static_cast<unsigned char>(parameter >> 16), static_cast<unsigned char>(parameter >> 24)};
    DataIn.setValue(p, 4);
    return runAtrAction(3, atr, atrLen);
}

bool CMD_LG_ADS::Apdu(unsigned char* command, unsigned short commandLen, unsigned char* response,
                      unsigned short& responseLen, unsigned short& statusWord) {
    TipoAccion.setValue(static_cast<unsigned char>(4));
    LargoDataIn.setValue(static_cast<std::uint16_t>(commandLen));
    DataIn.setValue(command, commandLen);  // clamped to the field's storage
    if (!Request()) return false;

    const int len = u16_of(answerLen);
    // Without two bytes there is no status word to split off.
    if (len < 2) {
        responseLen = static_cast<unsigned short>(len);
        return false;
    }
    const auto* out = static_cast<const unsigned char*>(DataOut.getValue());
    // An answer of 6 bytes ending 90 00 gives statusWord 0x9000 and responseLen 4.
    statusWord = static_cast<unsigned short>(out[len - 2] * 256 + out[len - 1]);
    responseLen = static_cast<unsigned short>(len - 2);
    if (responseLen != 0) std::memcpy(response, out, responseLen);

    const unsigned char sw[2] = {out[len - 2], out[len - 1]};
    lg::detail::TraceLine line;
    line.text("Apdu Response ").hex_bytes(sw, 2).text(" (");
    line.hex_number(responseLen, true).text("): ").hex_bytes(out, responseLen).emit();
    return statusWord == 0x9000;
}
