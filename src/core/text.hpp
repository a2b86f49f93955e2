#pragma once
#include <string>
#include <string_view>

namespace orvik::text {

// Bytes from outside as UTF-8 text: each maximal ill-formed run becomes U+FFFD, so the text
// can go into a message, a log line or JSON.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace orvik::text
