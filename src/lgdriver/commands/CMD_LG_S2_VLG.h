/// \file
/// CMD_LG_S2_VLG, the time stamp of a second-generation device.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

/// The 7-byte time stamp of a second-generation device (command 0x81, in clear), kept as raw
/// bytes in "TimeStamp".
class LG_API CMD_LG_S2_VLG : public Command {
  public:
    /// Command 0x81 with its output field, zeroed.
    CMD_LG_S2_VLG();
    ~CMD_LG_S2_VLG() override;

    CampoByte TimeStamp;  ///< the time stamp, 7 bytes as the device sends them
};
