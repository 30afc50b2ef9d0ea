// CampoU8: one byte, shown as an unsigned decimal number.
#pragma once

#include "lgdriver/campos/Campo.h"

class LG_API CampoU8 : public Campo {
  public:
    CampoU8();
    ~CampoU8() override;

    std::string getValueStr() override;
    bool setValue(const unsigned char* data) override;
    bool setValue(unsigned char v);
};
