/*
 * Reads media types in two ways and turns a body into UTF-8. The strict way, parse_media_type,
 * stops at the first mistake with a message that tells where it is, and MediaType::text writes the
 * parsed type back as one line. The lenient way follows browsers: charset_of splits a header value
 * into types, reads each with read_type and skips what does not parse. decode_body puts a
 * byte-order mark first, then that charset, then UTF-8. The scanning helpers share an index that
 * they move forward through the text.
 */
#include "box_media/media_type.hpp"

#include <algorithm>
#include <cstring>

#include "box_media/charset.hpp"
#include "core/text.hpp"

namespace orvik::box {
namespace {

// strchr also matches the terminating zero of its list, so a NUL byte has to be ruled out first or
// it would count as a token character.
bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// Names the place of an error for a message: a printable character is shown in quotes, any other
// byte in hex, so byte 0xE9 at index 4 gives "byte 0xe9 at position 4". Positions count from 0.
std::string at(std::size_t pos, std::string_view text) {
    if (pos >= text.size()) return "at the end";
    // Unsigned, so that for bytes from 0x80 up the shift below gives an index from 0 to 15 and not
    // a negative one.
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string shown = (c >= 0x20 && c < 0x7F) ? "'" + std::string(1, static_cast<char>(c)) + "'"
                                                : "byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                                      std::string(1, "0123456789abcdef"[c & 15]);
    return shown + " at position " + std::to_string(pos);
}

void skip_ows(std::string_view t, std::size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
}

// Returns i itself when no token character stands there; callers compare the two to detect an
// empty token.
std::size_t token_end(std::string_view t, std::size_t i) {
    while (i < t.size() && is_tchar(t[i])) ++i;
    return i;
}

}  // namespace

// Writes a value bare when it is a token and quoted otherwise, so "a b" keeps its space when
// parsed again.
std::string MediaType::text() const {
    std::string out = type + "/" + subtype;
    for (const auto& [name, value] : params) {
        out += "; " + name + "=";
        // An empty value must be quoted, since parse_media_type refuses a parameter with nothing
        // after the "=".
        bool token = !value.empty();
        for (char c : value) token = token && is_tchar(c);
        if (token) {
            out += value;
        } else {
            out.push_back('"');
            for (char c : value) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            out.push_back('"');
        }
    }
    return out;
}

// The whole text must match: leading spaces, spaces around "=" and a trailing ";" are errors.
// Type, subtype and parameter names come out in lower case, while values keep their case. Repeated
// parameters are all kept, in order.
std::expected<MediaType, std::string> parse_media_type(std::string_view t) {
    MediaType m;
    std::size_t i = token_end(t, 0);
    if (i == 0) return std::unexpected("the type is missing or holds an invalid character: " + at(0, t));
    if (i >= t.size() || t[i] != '/')
        return std::unexpected(i >= t.size() ? std::string("a slash (/) is missing between the type and the subtype")
                                             : "invalid character in the type: " + at(i, t));
    m.type = lowered(t.substr(0, i));
    std::size_t s = i + 1;
    i = token_end(t, s);
    if (i == s) return std::unexpected("the subtype is missing or holds an invalid character: " + at(s, t));
    m.subtype = lowered(t.substr(s, i - s));
    for (;;) {
        skip_ows(t, i);
        if (i >= t.size()) break;
        if (t[i] != ';') return std::unexpected("expected \";\" before a parameter: " + at(i, t));
        ++i;
        skip_ows(t, i);
        std::size_t n = i;
        i = token_end(t, n);
        if (i == n) return std::unexpected("invalid parameter name: " + at(n, t));
        std::string name = lowered(t.substr(n, i - n));
        if (i >= t.size() || t[i] != '=') return std::unexpected("expected \"=\" after a parameter name: " + at(i, t));
        ++i;
        std::string value;
        if (i < t.size() && t[i] == '"') {
            ++i;
            bool closed = false;
            while (i < t.size()) {
                char c = t[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // The escaped character is taken after the test for a closing quote, so \" adds a
                // quote and does not end the value. A backslash that is the last character stays
                // as it is, and the value is then reported as not closed.
                if (c == '\\' && i + 1 < t.size()) c = t[++i];
                auto u = static_cast<unsigned char>(c);
                // Checked after unescaping, so a backslash cannot bring in a control character. A
                // CR or LF in a value would otherwise end the header line that text() is written
                // into.
                if ((u < 0x20 && u != '\t') || u == 0x7F) return std::unexpected("invalid character in a quoted value: " + at(i, t));
                value.push_back(c);
                ++i;
            }
            if (!closed) return std::unexpected(std::string("a quoted parameter value is not closed"));
        } else {
            std::size_t v = i;
            i = token_end(t, v);
            if (i == v) return std::unexpected("invalid parameter value: " + at(v, t));
            value = std::string(t.substr(v, i - v));
        }
        m.params.emplace_back(std::move(name), std::move(value));
    }
    return m;
}

namespace {

// ---- a content type as browsers read it ----

bool http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view strip_http_space(std::string_view s) {
    while (!s.empty() && http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && http_space(s.back())) s.remove_suffix(1);
    return s;
}

// A tab, a visible character, a space, or a byte from 0x80 up.
bool quoted_string_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// False for an empty string, which lets read_type refuse "/html" and "text/".
bool all_token(std::string_view s) {
    for (char c : s)
        if (!is_tchar(c)) return false;
    return !s.empty();
}

// Leaves i on the stop character, or at the end when there is none; the caller steps over it.
std::string_view collect_until(std::string_view t, std::size_t& i, std::string_view stops) {
    std::size_t from = i;
    while (i < t.size() && stops.find(t[i]) == std::string_view::npos) ++i;
    return t.substr(from, i - from);
}

// A quoted string from the '"' at i: its value (a backslash takes the next character as it is),
// or with `raw` the text as written, quotes included. An unclosed one runs to the end.
std::string collect_quoted(std::string_view t, std::size_t& i, bool raw) {
    std::size_t from = i;
    std::string value;
    ++i;
    for (;;) {
        value.append(collect_until(t, i, "\"\\"));
        if (i >= t.size()) break;
        char c = t[i++];
        if (c == '\\') {
            if (i >= t.size()) {
                value.push_back('\\');
                break;
            }
            value.push_back(t[i++]);
        } else {
            break;  // the closing quote
        }
    }
    // For "a\"b" with its quotes, raw gives the text unchanged, and otherwise the value is a"b.
    return raw ? std::string(t.substr(from, i - from)) : value;
}

// One header value split at the commas outside quoted strings, each part without its outer tabs
// and spaces.
std::vector<std::string> split_values(std::string_view t) {
    // Empty parts are kept: an empty header gives one empty string, and "a," gives "a" and "".
    // read_type turns these down later.
    std::vector<std::string> values;
    std::string part;
    std::size_t i = 0;
    for (;;) {
        part.append(collect_until(t, i, "\","));
        if (i < t.size() && t[i] == '"') {
            // Taken raw because read_type parses the quotes and backslashes again. A comma inside
            // them, as in x="1,2", therefore splits nothing.
            part += collect_quoted(t, i, true);
            if (i < t.size()) continue;
        }
        std::string_view p = part;
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
        // Copies the trimmed view, which points into part, before part is cleared.
        values.emplace_back(p);
        part.clear();
        if (i >= t.size()) return values;
        ++i;  // the comma
    }
}

struct ReadType {
    std::string essence;  // "type/subtype", lower case
    std::optional<std::string> charset;
};

// A media type as browsers parse one: a parameter that does not parse is skipped, not the type;
// an unquoted value runs to the next ";"; the first parameter of a name counts.
std::optional<ReadType> read_type(std::string_view t) {
    t = strip_http_space(t);
    std::size_t i = 0;
    std::string_view type = collect_until(t, i, "/");
    // Reaching the end here means there was no slash.
    if (!all_token(type) || i >= t.size()) return std::nullopt;
    ++i;
    std::string_view subtype = collect_until(t, i, ";");
    while (!subtype.empty() && http_space(subtype.back())) subtype.remove_suffix(1);
    if (!all_token(subtype)) return std::nullopt;
    ReadType out{lowered(type) + "/" + lowered(subtype), std::nullopt};
    while (i < t.size()) {
        ++i;  // the ";"
        while (i < t.size() && http_space(t[i])) ++i;
        // Spaces before the "=" stay in the name, so "charset =utf-8" does not name a charset.
        std::string name = lowered(collect_until(t, i, ";="));
        if (i < t.size()) {
            // i stays on the ";", which the next round steps over.
            if (t[i] == ';') continue;
            ++i;  // the "="
        }
        if (i >= t.size()) break;
        std::string value;
        if (t[i] == '"') {
            value = collect_quoted(t, i, false);
            // Drops whatever stands between the closing quote and the next ";".
            collect_until(t, i, ";");
        } else {
            std::string_view v = collect_until(t, i, ";");
            while (!v.empty() && http_space(v.back())) v.remove_suffix(1);
            if (v.empty()) continue;
            value = std::string(v);
        }
        bool fits = std::all_of(value.begin(), value.end(), quoted_string_char);
        // A charset with a character that does not fit is passed over, so a later one can still
        // count.
        if (name == "charset" && fits && !out.charset) out.charset = std::move(value);
    }
    return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
    // Of the types in the value, the last that parses (and is not "*/*") decides; it keeps the
    // charset of the one before it when it names none and is of the same type.
    std::optional<std::string> charset, result;
    std::optional<std::string> essence;
    for (const auto& value : split_values(content_type)) {
        auto type = read_type(value);
        if (!type || type->essence == "*/*") continue;
        // Also true for the first type that parses, as an empty optional equals no string. A
        // change of type forgets the earlier charset: "text/html;charset=gbk, text/plain" gives
        // none.
        if (type->essence != essence) {
            charset = type->charset;
            essence = type->essence;
            result = type->charset;
        } else {
            // charset is still the one from the first type of this run, so "text/html;charset=gbk,
            // text/html" gives gbk.
            result = type->charset ? type->charset : charset;
        }
    }
    return result;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    // A byte-order mark outranks the declared charset and is cut off before decoding, since
    // decode_charset does not read one.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return *decode_charset(bytes.substr(2), "utf-16le");
    if (bytes.starts_with("\xFE\xFF")) return *decode_charset(bytes.substr(2), "utf-16be");
    std::optional<std::string> label = content_type ? charset_of(*content_type) : std::nullopt;
    if (label)
        if (auto decoded = decode_charset(bytes, *label)) return *std::move(decoded);
    // Reached with no content type, no charset in it, or a label that decode_charset does not
    // know.
    return text::utf8_lossy(bytes);
}

}  // namespace orvik::box
