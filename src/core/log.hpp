#pragma once
// Standard error only, one whole line per call (lines from different threads never mix).
#include <string_view>

namespace orvik::log {

void line(std::string_view text);

}  // namespace orvik::log
