// CMD_LG_ADS: the smart card in the device's slot (command 0x8E, enciphered on the link). Power
// it off and on, reset it warm or cold, and exchange APDUs with it.
//
// Each action sets the input fields and runs Request. The caller's buffers must hold the answer:
// up to 255 bytes for an ATR, up to the answer length less two for a response APDU; neither
// buffer size nor pointer is checked. An APDU of more than 285 bytes does not fit a frame and is
// refused before anything is sent. On a failed Request the outputs are left untouched.
#pragma once

#include <cstdint>

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/campos/CampoU8.h"
#include "lgdriver/command/Command.h"

class LG_API CMD_LG_ADS : public Command {
  public:
    CMD_LG_ADS();
    ~CMD_LG_ADS() override;

    // Builds the payload (action, length, data, 0xCA filler to a multiple of 8) and runs the
    // transaction.
    bool Request() override;
    // Answer data: a 2-byte length (LSB first), that many card bytes, filler.
    bool ParseResponse() override;

    bool Deactivate();
    bool Activate(unsigned char* atr, unsigned char& atrLen);
    bool WarmReset(unsigned char* atr, unsigned char& atrLen);
    // The parameter travels as four bytes, least significant first; the device gives it meaning.
    bool ColdReset(unsigned int parameter, unsigned char* atr, unsigned char& atrLen);
    // True when the device succeeded and the card answered 9000; with another status word the
    // response, its length and the status word are still filled, and one line is printed.
    bool Apdu(unsigned char* command, unsigned short commandLen, unsigned char* response,
              unsigned short& responseLen, unsigned short& statusWord);

    CampoU8 TipoAccion;
    CampoU16 LargoDataIn;
    CampoByte DataIn;
    CampoByte PaddingIn;
    CampoU16 answerLen;
    CampoByte DataOut;

  private:
    bool runAtrAction(unsigned char action, unsigned char* atr, unsigned char& atrLen);
};
