// Renderings of a local time, kept apart from the clock so that they can be checked with any date.
#pragma once

#include <ctime>
#include <string>

namespace lg::detail {

// Day, month, year - 2000 (low 8 bits), hour, minute, second.
void fill_time_stamp(const std::tm& t, unsigned char out[6]);
// Year - 2000, month, day, hour, minute, second, each as at least two digits.
std::string format_str_time(const std::tm& t);

}  // namespace lg::detail
