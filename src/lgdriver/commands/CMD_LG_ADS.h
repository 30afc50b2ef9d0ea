/// \file
/// CMD_LG_ADS, the smart card in the device's slot.
#pragma once

#include <cstdint>

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/campos/CampoU8.h"
#include "lgdriver/command/Command.h"

/// The smart card in the device's slot (command 0x8E, enciphered on the link). Power it off and
/// on, reset it warm or cold, and exchange APDUs with it.
///
/// Each action sets the input fields and runs Request. The caller's buffers must hold the answer:
/// up to 255 bytes for an ATR, up to the answer length less two (at most 284 bytes) for a
/// response APDU; neither buffer size nor pointer is checked. An APDU of more than 285 bytes does
/// not fit a frame and is refused before anything is sent. On a failed Request the outputs are
/// left untouched. Whether the card is powered lives in the device, not in the object; one object
/// may run any sequence of actions.
class LG_API CMD_LG_ADS : public Command {
  public:
    /// Command 0x8E with its input fields "TipoAccion" and "LargoDataIn"; Request adds the rest.
    CMD_LG_ADS();
    ~CMD_LG_ADS() override;

    /// Builds the payload (action, length, data, 0xCA filler to a multiple of 8) and runs the
    /// transaction. The answer fields are emptied first, so that an answer without data leaves
    /// answerLen 0 and DataOut empty instead of an earlier answer.
    bool Request() override;
    /// Answer data: a 2-byte length (LSB first), that many card bytes, filler. False, with an
    /// empty answer, when the data are shorter than 2 bytes or than the length they announce.
    bool ParseResponse() override;

    /// Powers the card off (action 0). The result of Request.
    bool Deactivate();
    /// Powers the card on (action 1). On true the ATR is in atr and its length in atrLen (the
    /// low 8 bits of the answer's length); on false neither is touched.
    bool Activate(unsigned char* atr, unsigned char& atrLen);
    /// Resets the card warm (action 2); the ATR as with Activate.
    bool WarmReset(unsigned char* atr, unsigned char& atrLen);
    /// Resets the card cold (action 3); the ATR as with Activate. The parameter travels as four
    /// bytes, least significant first; the device gives it meaning.
    bool ColdReset(unsigned int parameter, unsigned char* atr, unsigned char& atrLen);
    /// Sends the command APDU of commandLen bytes (action 4) and gives the card's response
    /// without its status word in response and responseLen, and the status word (SW1 * 256 +
    /// SW2) in statusWord. True when the device succeeded and the card answered 9000; with
    /// another status word the response, its length and the status word are still filled. Each
    /// answer with a status word is traced in one line ("Apdu Response", the status word, the
    /// length and the response in hexadecimal). An answer of fewer than 2 bytes sets responseLen
    /// to its length and returns false, leaving response and statusWord alone. The command
    /// buffer is only read.
    bool Apdu(unsigned char* command, unsigned short commandLen, unsigned char* response,
              unsigned short& responseLen, unsigned short& statusWord);

    CampoU8 TipoAccion;    ///< the action: 0 off, 1 on, 2 warm reset, 3 cold reset, 4 APDU
    CampoU16 LargoDataIn;  ///< the length of DataIn
    CampoByte DataIn;      ///< the action's data: the cold reset's parameter or the command APDU
    CampoByte PaddingIn;   ///< the 0xCA filler that makes the request a multiple of 8 bytes
    CampoU16 answerLen;    ///< the length of the card's last answer; 0 when it brought none
    CampoByte DataOut;     ///< the card's last answer: the ATR, or the response and status word

  private:
    bool runAtrAction(unsigned char action, unsigned char* atr, unsigned char& atrLen);
};
