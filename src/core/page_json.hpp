#pragma once
// The JSON texts the page posts.
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvik {

// A JSON text a page posted, read as parse_strict reads it, except that an escaped surrogate
// without its other half (a page's string cut inside a character: "\ud83d" alone) reads as
// U+FFFD, as the web platform turns such text into Unicode.
std::expected<Json, std::string> parse_page_json(std::string_view text);

}  // namespace orvik
