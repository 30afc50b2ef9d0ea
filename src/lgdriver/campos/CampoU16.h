// CampoU16: two bytes, least significant first; shown as a signed decimal number.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

class LG_API CampoU16 : public Campo {
  public:
    CampoU16();
    ~CampoU16() override;

    std::string getValueStr() override;
    using Campo::setValue;
    bool setValue(std::uint16_t v);
    bool setValue(const std::uint16_t* p);
};
