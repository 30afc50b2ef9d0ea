// Command: one device operation, and the serial port it runs on. Concrete commands (CMD_LG_*)
// set the command byte and their field lists in their constructors and inherit the transaction.
//
// Request blocks the calling thread: up to one second for each of at most four reads. Every
// step is traced on standard output. Nothing is thrown for a device or link failure: the result
// is the return value, with the detail in getCAR, getErrorString and getReciveAnswer. The
// working key is shared by the whole process, so transactions must run one at a time.
//
// The command owns its buffers and strings; its field lists point at fields it does not own
// (they are members of the concrete command).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lgdriver/export.h"
#include "lgdriver/campos/Campo.h"
#include "lgdriver/crypto/des3.h"
#include "lgdriver/platform/serialPort_c.h"

// Size of each frame buffer, and the bytes of a request frame around its data field.
inline constexpr int LG_BUFFER_SIZE = 297;
inline constexpr int LG_MIN_MSG_LEN = 7;

class LG_API Command : public serialPort_c {
  public:
    Command();

    // The order of these virtual operations is part of the class layout hosts are built with.
    virtual bool processRequest();
    virtual ~Command();
    virtual bool Request();
    virtual bool ParseResponse();
    virtual void mostrarCampos();
    virtual void loadCamposIn();
    virtual bool getReciveAnswer();
    virtual void loadTimeStamp();
    virtual std::string getStrTime();
    virtual int getCAR();
    virtual void mostrarCAR();
    virtual void mostrarCAR_S2();
    virtual std::string getCANDescription();
    virtual std::string getCAR_S2(std::string prefix);
    virtual std::string getMsgData();
    virtual std::string getCARCode();

    void setPortName(std::string name);
    std::string getPortName();
    std::string getErrorString();
    void setAutomaticClose(bool value);
    // Sends one byte on the port; the result is the port's send result.
    unsigned int send(unsigned char byte);
    // Redraws a 50-column progress bar in place on standard output (no line break).
    void animacionProgreso(int current, int total);

    des3_context decipherCtx;
    unsigned char txFrame[LG_BUFFER_SIZE];
    unsigned char rxFrame[LG_BUFFER_SIZE];
    unsigned char respData[LG_BUFFER_SIZE];
    int iMsgLen;
    int iRspLen;
    int DataRespLen;
    int commandCode;
    unsigned char payload[300];
    int payloadLen;
    unsigned char timeStamp[6];
    std::vector<Campo*> camposIn;
    std::vector<Campo*> camposOut;
    std::string commandName;
    bool reciveAnswer;
    std::uint16_t CAR;
    bool automaticClose;
    std::string portName;
    std::string errorString;
};
