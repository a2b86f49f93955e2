#include "core/page_json.hpp"

namespace orvik {

namespace {

// The first escaped surrogate without its other half in a string of `text` (a backslash outside
// a string is an error whatever follows it), or npos.
std::size_t lone_surrogate(std::string_view text, std::size_t from) {
    auto unit = [&](std::size_t at) -> int {  // the code unit of the \uXXXX at `at`, or -1
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int u = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            char c = text[i];
            int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (h < 0) return -1;
            u = u << 4 | h;
        }
        return u;
    };
    for (std::size_t i = from; (i = text.find('\\', i)) != std::string_view::npos;) {
        int u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
            return i;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return i;
        i += 2;  // any other escape, a backslash escaped included
    }
    return std::string_view::npos;
}

}  // namespace

std::expected<Json, std::string> parse_page_json(std::string_view text) {
    auto read = parse_strict(text);
    if (read) return read;
    std::size_t at = lone_surrogate(text, 0);
    if (at == std::string_view::npos) return read;
    // Each lone half becomes "\ufffd", of the same length: an error still names its place.
    std::string mended(text);
    for (; at != std::string_view::npos; at = lone_surrogate(mended, at + 6)) mended.replace(at, 6, "\\ufffd");
    return parse_strict(mended);
}

}  // namespace orvik
