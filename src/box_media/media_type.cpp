#include "box_media/media_type.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace orvik::box {
namespace {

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

std::size_t token_end(std::string_view t, std::size_t i) {
    while (i < t.size() && is_tchar(t[i])) ++i;
    return i;
}

// ---- decoding ----

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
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
    auto unit = [&](std::size_t i) -> char32_t {
        auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < b.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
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
    for (unsigned char c : b) put_utf8(out, (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : c);
    return out;
}

// Any other encoding through iconv; a byte it cannot take becomes U+FFFD and is skipped (in
// GB18030 a lone 0x80 is the euro sign, as browsers read it).
std::string decode_iconv(std::string_view b, const char* name) {
    const bool euro_0x80 = std::strcmp(name, "GB18030") == 0;
    iconv_t cd = ::iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(b);
    std::string out;
    std::string in(b);
    char* src = in.data();
    std::size_t left = in.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (cut short at the end): one replacement, one byte skipped
            put_utf8(out, euro_0x80 && static_cast<unsigned char>(*src) == 0x80 ? char32_t{0x20AC} : kReplacement);
            ++src;
            --left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* dst = buf;
    std::size_t room = sizeof buf;
    ::iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    ::iconv_close(cd);
    return out;
}

// x-user-defined: ASCII as it is, every other byte to the private-use range U+F780-U+F7FF.
std::string decode_user_defined(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) put_utf8(out, c < 0x80 ? char32_t{c} : char32_t{0xF780} + (c - 0x80));
    return out;
}

enum class Enc { Utf8, Utf16Le, Utf16Be, Windows1252, UserDefined, Replacement, Iconv };

// One encoding of the web's list, the converter that decodes it, and every label that names it
// (lower case, separated by spaces), as browsers read them. Where glibc's converter of the same
// name decodes differently, the one used is the one that decodes as browsers do: GBK is read as
// GB18030 (its superset), Shift_JIS as the Windows code page, EUC-KR as its Windows superset,
// Big5 with the Hong Kong extensions, KOI8-U with the Belarusian letters of KOI8-RU.
struct Encoding {
    const char* name;
    Enc enc;
    const char* iconv_name;
    const char* labels;
};

constexpr Encoding kEncodings[] = {
    {"UTF-8", Enc::Utf8, nullptr, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", Enc::Iconv, "CP866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", Enc::Iconv, "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", Enc::Iconv, "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", Enc::Iconv, "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", Enc::Iconv, "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", Enc::Iconv, "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", Enc::Iconv, "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", Enc::Iconv, "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", Enc::Iconv, "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", Enc::Iconv, "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", Enc::Iconv, "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", Enc::Iconv, "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", Enc::Iconv, "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", Enc::Iconv, "ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", Enc::Iconv, "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", Enc::Iconv, "KOI8-RU", "koi8-ru koi8-u"},
    {"macintosh", Enc::Iconv, "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", Enc::Iconv, "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", Enc::Iconv, "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", Enc::Iconv, "CP1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", Enc::Windows1252, nullptr,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", Enc::Iconv, "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", Enc::Iconv, "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", Enc::Iconv, "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", Enc::Iconv, "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", Enc::Iconv, "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", Enc::Iconv, "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", Enc::Iconv, "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", Enc::Iconv, "GB18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", Enc::Iconv, "GB18030", "gb18030"},
    {"Big5", Enc::Iconv, "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", Enc::Iconv, "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", Enc::Iconv, "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", Enc::Iconv, "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", Enc::Iconv, "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", Enc::Replacement, nullptr,
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", Enc::Utf16Be, nullptr, "unicodefffe utf-16be"},
    {"UTF-16LE", Enc::Utf16Le, nullptr, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", Enc::UserDefined, nullptr, "x-user-defined"},
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The encoding a label names: white space around it ignored, ASCII case ignored.
const Encoding* encoding_for(std::string_view label) {
    while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
    if (label.empty()) return nullptr;
    std::string l = lowered(label);
    for (const auto& e : kEncodings) {
        std::string_view labels = e.labels;
        std::size_t i = 0;
        while (i < labels.size()) {
            std::size_t end = labels.find(' ', i);
            if (end == std::string_view::npos) end = labels.size();
            if (labels.substr(i, end - i) == l) return &e;
            i = end + 1;
        }
    }
    return nullptr;
}

}  // namespace

std::string MediaType::text() const {
    std::string out = type + "/" + subtype;
    for (const auto& [name, value] : params) {
        out += "; " + name + "=";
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
        m.params.emplace_back(std::move(name), std::move(value));
    }
    return m;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    auto m = parse_media_type(content_type);
    if (!m) return std::nullopt;
    for (const auto& [name, value] : m->params)
        if (name == "charset") return value;
    return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    std::optional<std::string> label = content_type ? charset_of(*content_type) : std::nullopt;
    if (const Encoding* e = label ? encoding_for(*label) : nullptr) {
        switch (e->enc) {
            case Enc::Utf8: return text::utf8_lossy(bytes);
            case Enc::Utf16Le: return decode_utf16(bytes, false);
            case Enc::Utf16Be: return decode_utf16(bytes, true);
            case Enc::Windows1252: return decode_windows_1252(bytes);
            case Enc::UserDefined: return decode_user_defined(bytes);
            case Enc::Replacement: return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
            case Enc::Iconv: return decode_iconv(bytes, e->iconv_name);
        }
    }
    return text::utf8_lossy(bytes);
}

}  // namespace orvik::box
