// Rendering of a command's result for people.
#include "lgdriver/command/Command.h"

void Command::mostrarCAR() {}
void Command::mostrarCAR_S2() {}
std::string Command::getCANDescription() {
    return std::string();
}
std::string Command::getCAR_S2(std::string) {
    return std::string();
}
std::string Command::getCARCode() {
    return std::string();
}
