/*
 * Turns body bytes into UTF-8 text, and reads and writes media types such as text/html;
 * charset=utf-8. decode_body picks the encoding: a byte order mark at the start wins, then the
 * charset parameter that charset_of gets through parse_media_type, then UTF-8. The label is looked
 * up in kLabels, which leads to a decoder here or to iconv. The decoders put a replacement
 * character where input is malformed and go on, while the parser stops at the first fault and
 * returns its text. No state is kept between calls.
 */
#include "box_transport/media_type.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace orvik::box {
namespace {

// strchr also finds the terminating NUL of its string, so without the test for it a NUL byte would
// count as a token character.
bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Changes A to Z only, whatever the locale, so names and labels compare reliably with the
// lower-case literals used below.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// Words the place of a fault for the parser's messages. Positions count from 0, and one past the
// end is accepted, so a caller can pass the index where its scan stopped. A tab at index 4 gives
// "byte 0x09 at position 4".
std::string at(std::size_t pos, std::string_view text) {
    if (pos >= text.size()) return "at the end";
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string shown = (c >= 0x20 && c < 0x7F) ? "'" + std::string(1, static_cast<char>(c)) + "'"
                                                : "byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                                      std::string(1, "0123456789abcdef"[c & 15]);
    return shown + " at position " + std::to_string(pos);
}

void skip_ows(std::string_view t, std::size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
}

// Returns i unchanged when no token character stands there; callers compare the result with their
// start to detect an empty token.
std::size_t token_end(std::string_view t, std::size_t i) {
    while (i < t.size() && is_tchar(t[i])) ++i;
    return i;
}

// ---- decoding ----

void put_utf8(std::string& out, char32_t c) {
    // The range is not checked here: c must be at most 0x10FFFF and no surrogate. decode_utf16
    // replaces lone surrogates before it calls.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC takes this branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give the bytes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view b, bool big_endian) {
    std::string out;
    out.reserve(b.size());
    // Needs i + 1 to be inside b. The bytes 20 AC read as 0x20AC in big-endian order and as 0xAC20
    // in little-endian order.
    auto unit = [&](std::size_t i) -> char32_t {
        auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    // Written as i + 1 < size rather than i < size - 1, which would wrap around for an empty body.
    for (; i + 1 < b.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The low half needs two more whole bytes, at i + 2 and i + 3; a high surrogate cut
            // off by the end is replaced below.
            if (i + 3 < b.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600. The extra step of 2 here and the loop's own step pass all four
                    // bytes.
                    put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            // Only the lone high surrogate is consumed, so the unit after it is still decoded in
            // its own right.
            put_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            put_utf8(out, kReplacement);
        } else {
            put_utf8(out, u);
        }
    }
    if (i < b.size()) put_utf8(out, kReplacement);  // an odd byte at the end
    return out;
}

// windows-1252 as browsers decode it: 0x80-0x9F from its table (the five unassigned bytes as
// the C1 controls of the same value), the rest as Latin-1.
std::string decode_windows_1252(std::string_view b) {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(b.size());
    // The unsigned loop variable keeps bytes from 0x80 up from turning negative. 0x80 takes
    // kHigh[0], U+20AC, while 0xE9 is outside the table and stays U+00E9.
    for (unsigned char c : b) put_utf8(out, (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : c);
    return out;
}

// Any other encoding through iconv; a byte it cannot take becomes U+FFFD and is skipped.
std::string decode_iconv(std::string_view b, const char* name) {
    iconv_t cd = ::iconv_open("UTF-8", name);
    // An encoding that this system's iconv does not offer falls back to UTF-8 instead of failing
    // the reply.
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(b);
    std::string out;
    // iconv takes a pointer to non-const input, so it works on a copy; src and left then track
    // what is still unread.
    std::string in(b);
    char* src = in.data();
    std::size_t left = in.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
        // Appended before the result is looked at, because iconv may have converted many bytes
        // before it stopped with an error.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            // The output buffer is full: src and left have already moved on, so the next round
            // continues with an empty buffer.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (cut short at the end): one replacement, one byte skipped
            put_utf8(out, kReplacement);
            // iconv leaves src at the start of the sequence it refused, so without this manual
            // step the loop would stop there forever.
            ++src;
            --left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // A converter may hold back a character until it has seen what follows; a last call without
    // input writes it out.
    char* dst = buf;
    std::size_t room = sizeof buf;
    ::iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    ::iconv_close(cd);
    return out;
}

enum class Enc { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

// iconv_name is set only for Enc::Other, the one case that reads it. The label must be in lower
// case, since decode_body lowers the text it looks up.
struct Label {
    const char* label;
    Enc enc;
    const char* iconv_name;
};

// The labels of the encodings in common use, as web browsers read them.
constexpr Label kLabels[] = {
    {"utf-8", Enc::Utf8, nullptr}, {"utf8", Enc::Utf8, nullptr}, {"unicode-1-1-utf-8", Enc::Utf8, nullptr},
    {"unicode11utf8", Enc::Utf8, nullptr}, {"unicode20utf8", Enc::Utf8, nullptr}, {"x-unicode20utf8", Enc::Utf8, nullptr},
    {"utf-16", Enc::Utf16Le, nullptr}, {"utf-16le", Enc::Utf16Le, nullptr}, {"unicode", Enc::Utf16Le, nullptr},
    {"ucs-2", Enc::Utf16Le, nullptr}, {"csunicode", Enc::Utf16Le, nullptr}, {"iso-10646-ucs-2", Enc::Utf16Le, nullptr},
    {"unicodefeff", Enc::Utf16Le, nullptr}, {"utf-16be", Enc::Utf16Be, nullptr}, {"unicodefffe", Enc::Utf16Be, nullptr},
    {"windows-1252", Enc::Windows1252, nullptr}, {"cp1252", Enc::Windows1252, nullptr},
    {"x-cp1252", Enc::Windows1252, nullptr}, {"iso-8859-1", Enc::Windows1252, nullptr},
    {"iso8859-1", Enc::Windows1252, nullptr}, {"iso88591", Enc::Windows1252, nullptr},
    {"iso_8859-1", Enc::Windows1252, nullptr}, {"iso_8859-1:1987", Enc::Windows1252, nullptr},
    {"latin1", Enc::Windows1252, nullptr}, {"l1", Enc::Windows1252, nullptr}, {"ascii", Enc::Windows1252, nullptr},
    {"us-ascii", Enc::Windows1252, nullptr}, {"ansi_x3.4-1968", Enc::Windows1252, nullptr},
    {"cp819", Enc::Windows1252, nullptr}, {"ibm819", Enc::Windows1252, nullptr},
    {"csisolatin1", Enc::Windows1252, nullptr}, {"iso-ir-100", Enc::Windows1252, nullptr},
    {"iso-8859-2", Enc::Other, "ISO-8859-2"}, {"latin2", Enc::Other, "ISO-8859-2"}, {"l2", Enc::Other, "ISO-8859-2"},
    {"iso-8859-5", Enc::Other, "ISO-8859-5"}, {"iso-8859-7", Enc::Other, "ISO-8859-7"},
    {"iso-8859-15", Enc::Other, "ISO-8859-15"}, {"latin9", Enc::Other, "ISO-8859-15"}, {"l9", Enc::Other, "ISO-8859-15"},
    {"iso-8859-9", Enc::Other, "CP1254"}, {"latin5", Enc::Other, "CP1254"}, {"windows-1254", Enc::Other, "CP1254"},
    {"windows-1250", Enc::Other, "CP1250"}, {"cp1250", Enc::Other, "CP1250"},
    {"windows-1251", Enc::Other, "CP1251"}, {"cp1251", Enc::Other, "CP1251"},
    {"koi8-r", Enc::Other, "KOI8-R"}, {"koi8", Enc::Other, "KOI8-R"}, {"koi8-u", Enc::Other, "KOI8-U"},
    {"shift_jis", Enc::Other, "CP932"}, {"shift-jis", Enc::Other, "CP932"}, {"sjis", Enc::Other, "CP932"},
    {"windows-31j", Enc::Other, "CP932"}, {"ms932", Enc::Other, "CP932"},
    {"euc-jp", Enc::Other, "EUC-JP"}, {"iso-2022-jp", Enc::Other, "ISO-2022-JP"},
    {"gbk", Enc::Other, "GBK"}, {"gb2312", Enc::Other, "GBK"}, {"gb18030", Enc::Other, "GB18030"},
    {"big5", Enc::Other, "BIG5-HKSCS"}, {"euc-kr", Enc::Other, "CP949"}, {"ks_c_5601-1987", Enc::Other, "CP949"},
};

}  // namespace

std::string MediaType::text() const {
    std::string out = type + "/" + subtype;
    for (const auto& [name, value] : params) {
        out += "; " + name + "=";
        // An empty value has to be quoted: parse_media_type refuses a name followed by "=" and
        // nothing.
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
    // Each round takes one parameter, so a trailing ";" is an error: after "text/html;" the name
    // is missing at the end. White space is skipped around ";" but not around "=".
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
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote does not close the value. Moving i here makes an error below point at the
                // escaped character.
                if (c == '\\' && i + 1 < t.size()) c = t[++i];
                auto u = static_cast<unsigned char>(c);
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
        // Duplicates are kept in the order they came; charset_of takes the first one.
        m.params.emplace_back(std::move(name), std::move(value));
    }
    return m;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    auto m = parse_media_type(content_type);
    // A fault anywhere in the header loses the charset too, even one that was read before the
    // fault.
    if (!m) return std::nullopt;
    for (const auto& [name, value] : m->params)
        if (name == "charset") return value;
    return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    // The marks are tested before the header is looked at, so they override its charset, and they
    // are cut off so that they do not show up in the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    std::optional<std::string> label = content_type ? charset_of(*content_type) : std::nullopt;
    if (label) {
        // Only a quoted value can carry this white space, as in charset=" utf-8 ".
        std::string l = lowered(*label);
        // labels are matched without surrounding white space
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.erase(l.begin());
        for (const auto& e : kLabels) {
            if (l != e.label) continue;
            switch (e.enc) {
                case Enc::Utf8: return text::utf8_lossy(bytes);
                case Enc::Utf16Le: return decode_utf16(bytes, false);
                case Enc::Utf16Be: return decode_utf16(bytes, true);
                case Enc::Windows1252: return decode_windows_1252(bytes);
                case Enc::Other: return decode_iconv(bytes, e.iconv_name);
            }
        }
    }
    // Reached without a content type, without a readable charset, or with a label that kLabels
    // does not hold.
    return text::utf8_lossy(bytes);
}

}  // namespace orvik::box
