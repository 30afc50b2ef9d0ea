// The request transaction.
#include "lgdriver/command/Command.h"

bool Command::processRequest() {
    CAR = 0xFFFF;
    errorString = "Error - No hay transaccion con el LG en esta version";
    return false;
}
