// CMD_LG_S2_VLG: the 7-byte time stamp of a second-generation device (command 0x81, in clear),
// kept as raw bytes in "TimeStamp".
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

class LG_API CMD_LG_S2_VLG : public Command {
  public:
    CMD_LG_S2_VLG();
    ~CMD_LG_S2_VLG() override;

    CampoByte TimeStamp;  // 7 bytes
};
