#pragma once
// Text in the encodings of the web, decoded as browsers decode it: each encoding's own decoder
// over the Encoding Standard's indexes (charset_tables, generated from them).
#include <optional>
#include <string>
#include <string_view>

namespace orvik::box {

// `bytes` in the encoding `label` names (by every label browsers know, ASCII case and white
// space around it ignored) as UTF-8, with no byte-order mark read: each sequence the encoding
// cannot decode becomes one U+FFFD, and a byte that cannot continue a sequence is read again
// where the decoder says so. nullopt for a label no encoding has.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace orvik::box
