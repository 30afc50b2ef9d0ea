// CampoU32: four bytes. The unsigned and pointer setters store least significant byte first;
// the signed setter stores most significant byte first, the one setter that reverses the order.
// getValueStr reads the bytes least significant first as a signed number.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

class LG_API CampoU32 : public Campo {
  public:
    CampoU32();
    ~CampoU32() override;

    std::string getValueStr() override;
    using Campo::setValue;
    bool setValue(std::int32_t v);
    bool setValue(std::uint32_t v);
    bool setValue(const std::uint32_t* p);
};
