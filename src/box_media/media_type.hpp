#pragma once
// Media types ("text/plain; charset=utf-8"): reading one, and a reply body decoded by the
// charset it names.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::box {

struct MediaType {
    std::string type;     // lower case
    std::string subtype;  // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

    // "type/subtype; name=value", a value quoted where it is not a token.
    std::string text() const;
};

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ), tokens as in HTTP.
// The error describes what is wrong and where.
std::expected<MediaType, std::string> parse_media_type(std::string_view text);

// The charset a Content-Type value names, read as browsers read it: the value may hold several
// types (several headers' values joined by ", "); the last one that parses decides, a parameter
// that does not parse is skipped, an unquoted value runs to the next ";" (so "iso_8859-7:1987"
// is one). nullopt when no type that parses names one.
std::optional<std::string> charset_of(std::string_view content_type);

// The body as UTF-8, as browsers decode it: a byte-order mark decides first (and is dropped),
// then the charset the content type names (by every label web browsers know: "latin1" and
// "us-ascii" are windows-1252, "utf-16" is little-endian, "iso-2022-kr" and the other encodings
// browsers refuse give one U+FFFD), then UTF-8 for a missing or unknown label. Each encoding is
// read by its own decoder over the Encoding Standard's indexes (decode_charset): a sequence that
// does not decode becomes one U+FFFD, and the bytes the decoder reads again are not lost.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace orvik::box
