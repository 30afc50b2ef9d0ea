// The whole public API of lgdriver in one include.
#pragma once

#include "lgdriver/version.h"
#include "lgdriver/export.h"
#include "lgdriver/crypto/des3.h"
#include "lgdriver/campos/Campo.h"
#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU8.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/campos/CampoU32.h"
#include "lgdriver/campos/CampoINT32.h"
#include "lgdriver/platform/serialPort_c.h"
#include "lgdriver/command/Command.h"
#include "lgdriver/commands/CMD_LG_OID.h"
#include "lgdriver/commands/CMD_LG_S2_OID.h"
#include "lgdriver/commands/CMD_LG_S2_VLG.h"
#include "lgdriver/commands/CMD_LG_IWK.h"
#include "lgdriver/commands/CMD_LG_ADS.h"
