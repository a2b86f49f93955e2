#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::text {

// Bytes from outside as UTF-8 text: each maximal ill-formed run becomes U+FFFD, so the text
// can go into a message, a log line or JSON.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the code point `c` (at most U+10FFFF) as UTF-8.
void put_utf8(std::string& out, char32_t c);

// White space off both ends: ASCII (space, \t, \n, \v, \f, \r), or every Unicode white
// space character (ill-formed bytes are not white space).
std::string trim_ascii(std::string_view s);
std::string trim_unicode(std::string_view s);

// ASCII letters only; every other byte is left as it is.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);  // same length, ASCII case ignored

// The longest outside text (a box's error body, a parser's complaint) quoted in a message.
inline constexpr std::size_t kMaxQuotedText = 4096;

// utf8_lossy, then cut to at most `max_bytes` on a character boundary; a text that was cut
// (or that `bytes` shows only the start of) ends in "…".
std::string utf8_lossy_bounded(std::string_view bytes, std::size_t max_bytes = kMaxQuotedText);

// Base64 as the page writes bytes: the standard alphabet, '=' padding to a multiple of four
// characters, no white space, and the unused bits of the last group zero (so each byte string
// has one text). base64_fault names the first fault and its offset, without decoding.
std::optional<std::string> base64_fault(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace orvik::text
