// CANCodes: the Spanish texts of the device's result codes, one table per device generation.
// Internal to the library: hosts reach the texts only through Command's reporting operations.
//
// One object per process, built on the first getInstance (concurrent first calls wait for the
// one construction) and never changed afterwards, so lookups from any thread need no lock. A
// code that a table lacks yields "Código desconocido"; the tables never fall back to each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lg::detail {

// What a lookup yields for a code that its table lacks.
inline constexpr std::string_view kUnknownCodeText = "Código desconocido";

}  // namespace lg::detail

class CANCodes {
  public:
    struct Entry {
        std::uint16_t code;
        std::string message;
    };

    static CANCodes& getInstance();

    virtual ~CANCodes();
    CANCodes(const CANCodes&) = delete;
    CANCodes& operator=(const CANCodes&) = delete;

    // Copies of the text of a first-generation code and of a second-generation code.
    std::string getDescription(std::uint16_t code) const;
    std::string getDescription_S2(std::uint16_t code) const;

    // The same lookups without a copy, for callers that append the text to a string of their
    // own. The view stays valid as long as the object, that is until the library is unloaded.
    std::string_view text_of(std::uint16_t code) const;
    std::string_view text_of_s2(std::uint16_t code) const;

    // Both tables are complete after construction and read-only from then on.
    const std::vector<Entry> codesCAR;
    const std::vector<Entry> codesCAR_S2;

  private:
    CANCodes();
};
