#include "box_media/media_type.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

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
                    text::put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            text::put_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            text::put_utf8(out, kReplacement);
        } else {
            text::put_utf8(out, u);
        }
    }
    if (i < b.size()) text::put_utf8(out, kReplacement);  // an odd byte at the end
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
    for (unsigned char c : b) text::put_utf8(out, (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : c);
    return out;
}

// A single-byte encoding by its table of the bytes 0x80-0xFF (0: no character).
std::string decode_single_byte(std::string_view b, const char16_t (&high)[128]) {
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) {
        char32_t cp = c < 0x80 ? char32_t{c} : char32_t{high[c - 0x80]};
        text::put_utf8(out, c >= 0x80 && cp == 0 ? kReplacement : cp);
    }
    return out;
}

// windows-1255 and windows-1258 byte by byte, as browsers read them (glibc's converters of the
// same names join a letter with the accents after it, which browsers never do).
constexpr char16_t kWindows1255[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x008A, 0x2039, 0x008C, 0x008D,
    0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x009A, 0x203A,
    0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x20AA, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
    0x00D7, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00F7, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x05B0, 0x05B1, 0x05B2, 0x05B3, 0x05B4, 0x05B5,
    0x05B6, 0x05B7, 0x05B8, 0x05B9, 0x05BA, 0x05BB, 0x05BC, 0x05BD, 0x05BE, 0x05BF, 0x05C0, 0x05C1, 0x05C2, 0x05C3,
    0x05F0, 0x05F1, 0x05F2, 0x05F3, 0x05F4, 0,      0,      0,      0,      0,      0,      0,      0x05D0, 0x05D1,
    0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7, 0x05D8, 0x05D9, 0x05DA, 0x05DB, 0x05DC, 0x05DD, 0x05DE, 0x05DF,
    0x05E0, 0x05E1, 0x05E2, 0x05E3, 0x05E4, 0x05E5, 0x05E6, 0x05E7, 0x05E8, 0x05E9, 0x05EA, 0,      0,      0x200E,
    0x200F, 0};
constexpr char16_t kWindows1258[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x008A, 0x2039, 0x0152, 0x008D,
    0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x009A, 0x203A,
    0x0153, 0x009D, 0x009E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
    0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x00C5,
    0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x0300, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x00D1, 0x0309, 0x00D3,
    0x00D4, 0x01A0, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x01AF, 0x0303, 0x00DF, 0x00E0, 0x00E1,
    0x00E2, 0x0103, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0301, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x00F1, 0x0323, 0x00F3, 0x00F4, 0x01A1, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x01B0,
    0x20AB, 0x00FF};

// ---- the multi-byte encodings ----
//
// Each decoder walks the byte sequences as browsers do: a lead byte and what may follow it make
// one sequence, which gives one character or one U+FFFD; a byte that cannot follow the lead is
// read again on its own when it is ASCII (so no letter is lost), and is part of the bad sequence
// otherwise. The characters of the sequences come from glibc's converters, one sequence at a
// time, gathered once into a table by the browser's pointer of the sequence.

// One sequence through iconv: its one character, or 0 (none, or more than one).
char32_t iconv_one(iconv_t cd, std::string_view seq) {
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string in(seq);
    char* src = in.data();
    std::size_t left = in.size();
    char out[16];
    char* dst = out;
    std::size_t room = sizeof out;
    if (::iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) || left != 0) return 0;
    ::iconv(cd, nullptr, nullptr, &dst, &room);
    if (dst - out != 4) return 0;
    auto u = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(out[i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// The characters of `count` pointers, each pointer's sequence made by `bytes`.
std::vector<char32_t> pointer_table(const char* iconv_name, std::size_t count,
                                    std::string (*bytes)(std::size_t pointer)) {
    std::vector<char32_t> table(count, 0);
    iconv_t cd = ::iconv_open("UTF-32LE", iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return table;
    for (std::size_t p = 0; p < count; ++p) table[p] = iconv_one(cd, bytes(p));
    ::iconv_close(cd);
    return table;
}

std::string two_bytes(std::size_t a, std::size_t b) {
    return std::string{static_cast<char>(a), static_cast<char>(b)};
}

// JIS X 0208 as Shift_JIS reads it (with the NEC and IBM rows), by pointer: the Windows code page.
std::string shift_jis_bytes(std::size_t p) {
    std::size_t lead = p / 188, trail = p % 188;
    return two_bytes(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
}
const std::vector<char32_t>& jis0208() {
    static const std::vector<char32_t> t = pointer_table("CP932", 11280, shift_jis_bytes);
    return t;
}
char32_t jis0208_at(std::size_t p) {
    const auto& t = jis0208();
    return p < t.size() ? t[p] : 0;
}
const std::vector<char32_t>& jis0212() {
    static const std::vector<char32_t> t = pointer_table("EUC-JP", 94 * 94, [](std::size_t p) {
        return "\x8F" + two_bytes(p / 94 + 0xA1, p % 94 + 0xA1);
    });
    return t;
}
const std::vector<char32_t>& euc_kr_table() {
    static const std::vector<char32_t> t = pointer_table("CP949", 126 * 190, [](std::size_t p) {
        return two_bytes(p / 190 + 0x81, p % 190 + 0x41);
    });
    return t;
}
const std::vector<char32_t>& big5_table() {
    static const std::vector<char32_t> t = pointer_table("BIG5-HKSCS", 126 * 157, [](std::size_t p) {
        std::size_t trail = p % 157;
        return two_bytes(p / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
    });
    return t;
}
const std::vector<char32_t>& gb18030_table() {
    static const std::vector<char32_t> t = pointer_table("GB18030", 126 * 190, [](std::size_t p) {
        std::size_t trail = p % 190;
        return two_bytes(p / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
    });
    return t;
}

// Any other single-byte encoding: the characters of the bytes 0x80-0xFF from glibc's converter,
// gathered once, each byte on its own (a byte it cannot take is one U+FFFD, nothing else lost).
// In the Windows code pages browsers read a byte from 0x80 to 0x9F that the page leaves unused
// as the C1 control of the same value.
std::string decode_iconv_single_byte(std::string_view b, const char* name, bool c1_controls) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<char32_t>> tables;
    const std::vector<char32_t>* table = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = tables.find(name);
        if (it == tables.end())
            it = tables.emplace(name, pointer_table(name, 128, [](std::size_t p) { return std::string(1, static_cast<char>(0x80 + p)); })).first;
        table = &it->second;
    }
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) {
        char32_t cp = c < 0x80 ? char32_t{c} : (*table)[c - 0x80];
        if (c >= 0x80 && cp == 0) cp = c1_controls && c < 0xA0 ? char32_t{c} : kReplacement;
        text::put_utf8(out, cp);
    }
    return out;
}

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

std::string decode_shift_jis(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        unsigned c = static_cast<unsigned char>(b[i++]);
        if (c <= 0x80) {
            text::put_utf8(out, c);
        } else if (in(c, 0xA1, 0xDF)) {
            text::put_utf8(out, 0xFF61 - 0xA1 + c);
        } else if (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) {
            if (i == b.size()) {
                text::put_utf8(out, kReplacement);
                break;
            }
            unsigned t = static_cast<unsigned char>(b[i]);
            char32_t cp = 0;
            if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC)) {
                std::size_t p = (c - (c < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
                cp = in(static_cast<unsigned>(p), 8836, 10715) ? char32_t(0xE000 - 8836 + p) : jis0208_at(p);
            }
            if (cp != 0 || t >= 0x80) ++i;  // an ASCII byte that does not follow is read again
            text::put_utf8(out, cp != 0 ? cp : kReplacement);
        } else {
            text::put_utf8(out, kReplacement);
        }
    }
    return out;
}

std::string decode_euc_jp(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        unsigned c = static_cast<unsigned char>(b[i++]);
        if (c < 0x80) {
            text::put_utf8(out, c);
            continue;
        }
        if (c != 0x8E && c != 0x8F && !in(c, 0xA1, 0xFE)) {
            text::put_utf8(out, kReplacement);
            continue;
        }
        bool jis0212_seq = false;
        if (c == 0x8F && i < b.size() && in(static_cast<unsigned char>(b[i]), 0xA1, 0xFE)) {
            jis0212_seq = true;
            c = static_cast<unsigned char>(b[i++]);
        }
        if (i == b.size()) {
            text::put_utf8(out, kReplacement);
            break;
        }
        unsigned t = static_cast<unsigned char>(b[i]);
        char32_t cp = 0;
        if (c == 0x8E && !jis0212_seq && in(t, 0xA1, 0xDF)) {
            cp = 0xFF61 - 0xA1 + t;
        } else if (in(c, 0xA1, 0xFE) && in(t, 0xA1, 0xFE)) {
            std::size_t p = (c - 0xA1) * 94 + t - 0xA1;
            cp = jis0212_seq ? jis0212()[p] : jis0208_at(p);
        }
        if (cp != 0 || t >= 0x80) ++i;
        text::put_utf8(out, cp != 0 ? cp : kReplacement);
    }
    return out;
}

std::string decode_euc_kr(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        unsigned c = static_cast<unsigned char>(b[i++]);
        if (c < 0x80) {
            text::put_utf8(out, c);
        } else if (in(c, 0x81, 0xFE)) {
            if (i == b.size()) {
                text::put_utf8(out, kReplacement);
                break;
            }
            unsigned t = static_cast<unsigned char>(b[i]);
            char32_t cp = in(t, 0x41, 0xFE) ? euc_kr_table()[(c - 0x81) * 190 + t - 0x41] : 0;
            if (cp != 0 || t >= 0x80) ++i;
            text::put_utf8(out, cp != 0 ? cp : kReplacement);
        } else {
            text::put_utf8(out, kReplacement);
        }
    }
    return out;
}

std::string decode_big5(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        unsigned c = static_cast<unsigned char>(b[i++]);
        if (c < 0x80) {
            text::put_utf8(out, c);
        } else if (in(c, 0x81, 0xFE)) {
            if (i == b.size()) {
                text::put_utf8(out, kReplacement);
                break;
            }
            unsigned t = static_cast<unsigned char>(b[i]);
            std::size_t p = SIZE_MAX;
            if (in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE)) p = (c - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
            // Four pointers are a letter and a combining mark.
            char32_t pair = p == 1133 || p == 1135 ? 0xCA : p == 1164 || p == 1166 ? 0xEA : 0;
            if (pair != 0) {
                ++i;
                text::put_utf8(out, pair);
                text::put_utf8(out, p == 1133 || p == 1164 ? 0x0304 : 0x030C);
                continue;
            }
            char32_t cp = p != SIZE_MAX ? big5_table()[p] : 0;
            if (cp != 0 || t >= 0x80) ++i;
            text::put_utf8(out, cp != 0 ? cp : kReplacement);
        } else {
            text::put_utf8(out, kReplacement);
        }
    }
    return out;
}

std::string decode_gb18030(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    iconv_t cd = ::iconv_open("UTF-32LE", "GB18030");  // the four-byte sequences
    auto byte = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    for (std::size_t i = 0; i < b.size();) {
        unsigned c = byte(i++);
        if (c < 0x80) {
            text::put_utf8(out, c);
        } else if (c == 0x80) {
            text::put_utf8(out, 0x20AC);
        } else if (c == 0xFF) {
            text::put_utf8(out, kReplacement);
        } else if (in(byte(i), 0x30, 0x39)) {
            // Four bytes: first, a digit, a byte 0x81-0xFE, a digit. A sequence that breaks off
            // is one U+FFFD; the bytes after the first are read again (at the end: not).
            const bool third = in(byte(i + 1), 0x81, 0xFE);
            if (i + 1 == b.size() || (third && i + 2 == b.size())) {
                text::put_utf8(out, kReplacement);
                break;
            }
            if (third && in(byte(i + 2), 0x30, 0x39)) {
                char32_t cp = cd != reinterpret_cast<iconv_t>(-1) ? iconv_one(cd, b.substr(i - 1, 4)) : 0;
                i += 3;
                text::put_utf8(out, cp != 0 ? cp : kReplacement);
            } else {
                text::put_utf8(out, kReplacement);
            }
        } else {
            if (i == b.size()) {
                text::put_utf8(out, kReplacement);
                break;
            }
            unsigned t = byte(i);
            char32_t cp = 0;
            if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE)) cp = gb18030_table()[(c - 0x81) * 190 + t - (t < 0x7F ? 0x40 : 0x41)];
            if (cp != 0 || t >= 0x80) ++i;
            text::put_utf8(out, cp != 0 ? cp : kReplacement);
        }
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    return out;
}

// ISO-2022-JP: the escape sequences switch between ASCII, JIS-Roman, half-width katakana and
// JIS X 0208 pairs. A bad byte is one U+FFFD and the mode stays; two escapes in a row with
// nothing between them are an error too.
std::string decode_iso_2022_jp(std::string_view b) {
    enum class St { Ascii, Roman, Katakana, Lead, Trail, EscapeStart, Escape };
    St state = St::Ascii, out_state = St::Ascii;
    unsigned lead = 0;
    bool output = false;  // the last thing read was an escape sequence
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    for (;;) {
        const bool end = i >= b.size();
        const unsigned c = end ? 0 : static_cast<unsigned char>(b[i]);
        switch (state) {
            case St::Ascii:
            case St::Roman:
                if (end) return out;
                ++i;
                if (c == 0x1B) {
                    state = St::EscapeStart;
                    break;
                }
                output = false;
                if (c <= 0x7F && c != 0x0E && c != 0x0F) {
                    char32_t cp = c;
                    if (state == St::Roman && c == 0x5C) cp = 0xA5;
                    if (state == St::Roman && c == 0x7E) cp = 0x203E;
                    text::put_utf8(out, cp);
                } else {
                    text::put_utf8(out, kReplacement);
                }
                break;
            case St::Katakana:
            case St::Lead:
                if (end) return out;
                ++i;
                if (c == 0x1B) {
                    state = St::EscapeStart;
                    break;
                }
                output = false;
                if (state == St::Katakana && in(c, 0x21, 0x5F)) {
                    text::put_utf8(out, 0xFF61 - 0x21 + c);
                } else if (state == St::Lead && in(c, 0x21, 0x7E)) {
                    lead = c;
                    state = St::Trail;
                } else {
                    text::put_utf8(out, kReplacement);
                }
                break;
            case St::Trail:
                state = St::Lead;
                if (!end && c != 0x1B) ++i;  // an escape or the end is read again in the lead state
                if (!end && in(c, 0x21, 0x7E)) {
                    char32_t cp = jis0208_at((lead - 0x21) * 94 + c - 0x21);
                    text::put_utf8(out, cp != 0 ? cp : kReplacement);
                } else {
                    text::put_utf8(out, kReplacement);
                }
                break;
            case St::EscapeStart:
                if (!end && (c == 0x24 || c == 0x28)) {
                    lead = c;
                    state = St::Escape;
                    ++i;
                    break;
                }
                output = false;  // the byte is read again in the mode before the escape
                state = out_state;
                text::put_utf8(out, kReplacement);
                break;
            case St::Escape: {
                std::optional<St> to;
                if (!end && lead == 0x28 && c == 0x42) to = St::Ascii;
                if (!end && lead == 0x28 && c == 0x4A) to = St::Roman;
                if (!end && lead == 0x28 && c == 0x49) to = St::Katakana;
                if (!end && lead == 0x24 && (c == 0x40 || c == 0x42)) to = St::Lead;
                if (to) {
                    ++i;
                    state = out_state = *to;
                    if (output) text::put_utf8(out, kReplacement);
                    output = true;
                    break;
                }
                --i;  // the escape's second byte (and this one) are read again
                output = false;
                state = out_state;
                text::put_utf8(out, kReplacement);
                break;
            }
        }
    }
}

// x-user-defined: ASCII as it is, every other byte to the private-use range U+F780-U+F7FF.
std::string decode_user_defined(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) text::put_utf8(out, c < 0x80 ? char32_t{c} : char32_t{0xF780} + (c - 0x80));
    return out;
}

enum class Enc {
    Utf8, Utf16Le, Utf16Be, Windows1252, Windows1255, Windows1258, UserDefined, Replacement, Iconv,
    Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr
};

// One encoding of the web's list, the decoder that reads it (for the single-byte ones that glibc
// reads as browsers do, glibc's converter), and every label that names it (lower case, separated
// by spaces), as browsers read them. Where glibc's converter of the same name decodes
// differently, the one used is the one that decodes as browsers do: KOI8-U with the Belarusian
// letters of KOI8-RU; the multi-byte decoders take their characters from GB18030 (for GBK too,
// its superset), Big5 with the Hong Kong extensions, the Windows code page for JIS X 0208 (with
// its NEC and IBM rows) and for EUC-KR.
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
    {"windows-1255", Enc::Windows1255, nullptr, "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", Enc::Iconv, "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", Enc::Iconv, "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", Enc::Windows1258, nullptr, "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", Enc::Iconv, "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", Enc::Gb18030, nullptr,
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", Enc::Gb18030, nullptr, "gb18030"},
    {"Big5", Enc::Big5, nullptr, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", Enc::EucJp, nullptr, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", Enc::Iso2022Jp, nullptr, "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", Enc::ShiftJis, nullptr, "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", Enc::EucKr, nullptr,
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

bool all_token(std::string_view s) {
    for (char c : s)
        if (!is_tchar(c)) return false;
    return !s.empty();
}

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
    return raw ? std::string(t.substr(from, i - from)) : value;
}

// One header value split at the commas outside quoted strings, each part without its outer tabs
// and spaces.
std::vector<std::string> split_values(std::string_view t) {
    std::vector<std::string> values;
    std::string part;
    std::size_t i = 0;
    for (;;) {
        part.append(collect_until(t, i, "\","));
        if (i < t.size() && t[i] == '"') {
            part += collect_quoted(t, i, true);
            if (i < t.size()) continue;
        }
        std::string_view p = part;
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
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
    if (!all_token(type) || i >= t.size()) return std::nullopt;
    ++i;
    std::string_view subtype = collect_until(t, i, ";");
    while (!subtype.empty() && http_space(subtype.back())) subtype.remove_suffix(1);
    if (!all_token(subtype)) return std::nullopt;
    ReadType out{lowered(type) + "/" + lowered(subtype), std::nullopt};
    while (i < t.size()) {
        ++i;  // the ";"
        while (i < t.size() && http_space(t[i])) ++i;
        std::string name = lowered(collect_until(t, i, ";="));
        if (i < t.size()) {
            if (t[i] == ';') continue;
            ++i;  // the "="
        }
        if (i >= t.size()) break;
        std::string value;
        if (t[i] == '"') {
            value = collect_quoted(t, i, false);
            collect_until(t, i, ";");
        } else {
            std::string_view v = collect_until(t, i, ";");
            while (!v.empty() && http_space(v.back())) v.remove_suffix(1);
            if (v.empty()) continue;
            value = std::string(v);
        }
        bool fits = std::all_of(value.begin(), value.end(), quoted_string_char);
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
        if (type->essence != essence) {
            charset = type->charset;
            essence = type->essence;
            result = type->charset;
        } else {
            result = type->charset ? type->charset : charset;
        }
    }
    return result;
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
            case Enc::Windows1255: return decode_single_byte(bytes, kWindows1255);
            case Enc::Windows1258: return decode_single_byte(bytes, kWindows1258);
            case Enc::Iconv:
                return decode_iconv_single_byte(bytes, e->iconv_name, std::string_view(e->name).starts_with("windows-"));
            case Enc::Gb18030: return decode_gb18030(bytes);
            case Enc::Big5: return decode_big5(bytes);
            case Enc::EucJp: return decode_euc_jp(bytes);
            case Enc::Iso2022Jp: return decode_iso_2022_jp(bytes);
            case Enc::ShiftJis: return decode_shift_jis(bytes);
            case Enc::EucKr: return decode_euc_kr(bytes);
        }
    }
    return text::utf8_lossy(bytes);
}

}  // namespace orvik::box
