// CampoINT32: a signed 32-bit number, least significant byte first.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

class LG_API CampoINT32 : public Campo {
  public:
    CampoINT32();
    ~CampoINT32() override;

    std::string getValueStr() override;
    using Campo::setValue;
    bool setValue(std::int32_t v);
    bool setValue(const std::int32_t* p);
};
