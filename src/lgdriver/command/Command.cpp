#include "lgdriver/command/Command.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <iostream>

#include "lgdriver/crypto/cipher.h"

Command::Command()
    : iMsgLen(0),
      iRspLen(0),
      DataRespLen(0),
      commandCode(0),
      payloadLen(0),
      commandName("Command"),
      reciveAnswer(false),
      CAR(0xACAC),
      automaticClose(true) {
    camposIn.reserve(10);
    camposOut.reserve(10);
    // Not required by the protocol, but no buffer should ever show bytes of another process.
    std::memset(&decipherCtx, 0, sizeof(decipherCtx));
    std::memset(txFrame, 0, sizeof(txFrame));
    std::memset(rxFrame, 0, sizeof(rxFrame));
    std::memset(respData, 0, sizeof(respData));
    std::memset(payload, 0, sizeof(payload));
    std::memset(timeStamp, 0, sizeof(timeStamp));
}

Command::~Command() {
    if (automaticClose) closePort();
    // The schedule was built from a working key.
    lg::detail::wipe(&decipherCtx, sizeof(decipherCtx));
}

bool Command::Request() {
    return processRequest();
}

bool Command::getReciveAnswer() {
    return reciveAnswer;
}

int Command::getCAR() {
    return CAR;
}

void Command::setPortName(std::string name) {
    portName = std::move(name);
}

std::string Command::getPortName() {
    return portName;
}

std::string Command::getErrorString() {
    return errorString;
}

void Command::setAutomaticClose(bool value) {
    automaticClose = value;
}

unsigned int Command::send(unsigned char byte) {
    return serialPort_c::send(&byte, 1);
}

void Command::animacionProgreso(int current, int total) {
    // A total of 0 has no fraction: the bar stays empty. The product is taken in 64 bits, where
    // 32 would overflow for a current beyond 21 million; a quotient past the int range (a huge
    // current over a total of 1 or -1) saturates instead of wrapping.
    long long quotient = 0;
    if (total != 0) quotient = static_cast<long long>(current) * 100 / total;
    const int percentInt = static_cast<int>(std::clamp<long long>(
        quotient, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    const float percent = static_cast<float>(percentInt);
    const int bars = static_cast<int>(percent / 100.0 * 50.0);

    std::string line(59, '\b');
    line += "||";
    if (bars > 0) line.append(static_cast<size_t>(bars), '=');
    line += '>';
    if (bars < 50) line.append(static_cast<size_t>(50 - static_cast<long long>(bars)), ' ');
    line += "|| ";
    std::cout << line << percent << "%" << std::flush;
}
