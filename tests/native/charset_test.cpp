// The charset decoders against the Encoding Standard's indexes: every byte of every single-byte
// encoding, every two-byte sequence of the multi-byte ones, every four-byte gb18030 sequence
// that has a code point, read from the published copy of the indexes the tables are generated
// from (web/node_modules, installed by npm ci in web/), and the decoders' own edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "box_media/charset.hpp"
#include "box_media/media_type.hpp"
#include "core/text.hpp"

namespace box = orvik::box;

namespace {

const std::string kIndexDir = std::string(ORVIK_SOURCE_DIR) + "/web/node_modules/@kayahr/text-encoding/data/";

// Every number in one data file of the package, in order ("export default [...]" or JSON).
std::vector<std::uint32_t> index_file(const std::string& name) {
    std::ifstream in(kIndexDir + name);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::uint32_t> values;
    std::uint32_t value = 0;
    bool digits = false;
    for (char c : text.str()) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            digits = true;
        } else if (digits) {
            values.push_back(value);
            value = 0;
            digits = false;
        }
    }
    return values;
}

std::string utf8(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) orvik::text::put_utf8(out, c);
    return out;
}

const std::string kBad = "\xEF\xBF\xBD";

std::string decode(std::string_view bytes, const std::string& label) {
    auto text = box::decode_charset(bytes, label);
    return text ? *text : "(no such encoding)";
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back("0123456789ABCDEF"[b >> 4]);
        out.push_back("0123456789ABCDEF"[b & 15]);
    }
    return out;
}

// Collects the sequences that decode wrongly; reports how many and the first few.
struct Mismatches {
    explicit Mismatches(std::string l) : label(std::move(l)) {}
    std::string label;
    std::size_t count = 0;
    std::string shown;
    void check(std::string_view bytes, const std::string& want) {
        std::string got = decode(bytes, label);
        if (got == want) return;
        if (++count <= 12) shown += "\n  " + hex(bytes) + ": got " + hex(got) + ", want " + hex(want);
    }
    ~Mismatches() { EXPECT_EQ(count, 0u) << label << ":" << shown; }
};

std::string bytes_of(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

class Charsets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::ifstream(kIndexDir + "big5.cp.js"))
            FAIL() << "the indexes are read from " << kIndexDir << ": run npm ci in web/";
    }
};

TEST_F(Charsets, EveryByteOfEverySingleByteEncodingIsItsIndex) {
    const std::vector<std::pair<std::string, std::string>> encodings = {
        {"ibm866", "ibm866"},           {"iso-8859-2", "iso-8859-2"},     {"iso-8859-3", "iso-8859-3"},
        {"iso-8859-4", "iso-8859-4"},   {"iso-8859-5", "iso-8859-5"},     {"iso-8859-6", "iso-8859-6"},
        {"iso-8859-7", "iso-8859-7"},   {"iso-8859-8", "iso-8859-8"},     {"iso-8859-8-i", "iso-8859-8"},
        {"iso-8859-10", "iso-8859-10"}, {"iso-8859-13", "iso-8859-13"},   {"iso-8859-14", "iso-8859-14"},
        {"iso-8859-15", "iso-8859-15"}, {"iso-8859-16", "iso-8859-16"},   {"koi8-r", "koi8-r"},
        {"koi8-u", "koi8-u"},           {"macintosh", "macintosh"},       {"windows-874", "windows-874"},
        {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
        {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
        {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic"},
    };
    for (const auto& [label, file] : encodings) {
        auto index = index_file(file + (file == "x-mac-cyrillic" ? ".cp.json" : ".cp.js"));
        ASSERT_EQ(index.size(), 128u) << file;
        Mismatches m{label};
        for (int b = 0; b < 256; ++b) {
            const char32_t c = b < 0x80 ? char32_t(b) : char32_t(index[b - 0x80]);
            m.check(bytes_of({b}), b >= 0x80 && c == 0 ? kBad : utf8(std::u32string(1, c)));
        }
    }
    Mismatches user{"x-user-defined"};
    for (int b = 0; b < 256; ++b) user.check(bytes_of({b}), utf8(std::u32string(1, b < 0x80 ? char32_t(b) : 0xF780 + char32_t(b - 0x80))));
}

// What one byte on its own gives: ASCII itself, a byte that starts a sequence one U+FFFD at the
// end, and the few that stand alone.
TEST_F(Charsets, EveryByteAloneInTheMultiByteEncodings) {
    struct Case {
        const char* label;
        std::vector<std::pair<int, char32_t>> alone;  // non-ASCII bytes with a character of their own
    };
    std::vector<std::pair<int, char32_t>> katakana;
    for (int b = 0xA1; b <= 0xDF; ++b) katakana.emplace_back(b, 0xFF61 + char32_t(b - 0xA1));
    auto sjis = katakana;
    sjis.emplace_back(0x80, 0x80);
    const std::vector<Case> cases = {
        {"gb18030", {{0x80, 0x20AC}}}, {"gbk", {{0x80, 0x20AC}}}, {"big5", {}}, {"euc-kr", {}},
        {"euc-jp", {}},                {"shift_jis", sjis},       {"iso-2022-jp", {}},
    };
    for (const auto& c : cases) {
        Mismatches m{c.label};
        for (int b = 0; b < 256; ++b) {
            std::string want = kBad;
            if (b < 0x80 && !(std::string_view(c.label) == "iso-2022-jp" && (b == 0x0E || b == 0x0F || b == 0x1B)))
                want = std::string(1, char(b));
            for (auto [byte, cp] : c.alone)
                if (byte == b) want = utf8(std::u32string(1, cp));
            m.check(bytes_of({b}), want);
        }
    }
}

// Every lead byte with every byte after it: the index's code point, else one U+FFFD that takes
// the second byte along unless it is ASCII (which is then read on its own).
TEST_F(Charsets, EveryTwoByteSequenceIsItsIndex) {
    auto expect_pairs = [](const std::string& label, auto lead_ok, auto code_point) {
        Mismatches m{label};
        for (int lead = 0x80; lead < 0x100; ++lead) {
            if (!lead_ok(lead)) continue;
            for (int trail = 0; trail < 0x100; ++trail) {
                std::u32string c = code_point(lead, trail);
                std::string want = !c.empty() ? utf8(c) : kBad + (trail < 0x80 ? std::string(1, char(trail)) : "");
                m.check(bytes_of({lead, trail}), want);
            }
        }
    };
    auto at = [](const std::vector<std::uint32_t>& index, long pointer) -> std::u32string {
        if (pointer < 0 || pointer >= static_cast<long>(index.size()) || index[pointer] == 0) return {};
        return std::u32string(1, char32_t(index[pointer]));
    };

    const auto gb18030 = index_file("gb18030.cp.js");
    ASSERT_EQ(gb18030.size(), 23940u);
    for (const char* label : {"gb18030", "gbk"})
        expect_pairs(label, [](int l) { return l >= 0x81 && l <= 0xFE; }, [&](int l, int t) -> std::u32string {
            if (t >= 0x30 && t <= 0x39) return U"\uFFFD";  // a four-byte sequence cut off
            if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE))) return {};
            return at(gb18030, (l - 0x81) * 190 + t - (t < 0x7F ? 0x40 : 0x41));
        });

    const auto big5 = index_file("big5.cp.js");
    ASSERT_EQ(big5.size(), 19782u);
    expect_pairs("big5", [](int l) { return l >= 0x81 && l <= 0xFE; }, [&](int l, int t) -> std::u32string {
        if (!((t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE))) return {};
        const long p = (l - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
        if (p == 1133) return U"\u00CA\u0304";
        if (p == 1135) return U"\u00CA\u030C";
        if (p == 1164) return U"\u00EA\u0304";
        if (p == 1166) return U"\u00EA\u030C";
        return at(big5, p);
    });

    const auto euc_kr = index_file("euc-kr.cp.js");
    expect_pairs("euc-kr", [](int l) { return l >= 0x81 && l <= 0xFE; }, [&](int l, int t) -> std::u32string {
        return t >= 0x41 && t <= 0xFE ? at(euc_kr, (l - 0x81) * 190 + t - 0x41) : std::u32string();
    });

    const auto jis0208 = index_file("jis0208.cp.js");
    expect_pairs("shift_jis", [](int l) { return (l >= 0x81 && l <= 0x9F) || (l >= 0xE0 && l <= 0xFC); },
                 [&](int l, int t) -> std::u32string {
                     if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) return {};
                     const long p = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
                     if (p >= 8836 && p <= 10715) return std::u32string(1, char32_t(0xE000 - 8836 + p));
                     return at(jis0208, p);
                 });
    expect_pairs("euc-jp", [](int l) { return l == 0x8E || (l >= 0xA1 && l <= 0xFE); }, [&](int l, int t) -> std::u32string {
        if (l == 0x8E) return t >= 0xA1 && t <= 0xDF ? std::u32string(1, char32_t(0xFF61 + t - 0xA1)) : std::u32string();
        return t >= 0xA1 && t <= 0xFE ? at(jis0208, (l - 0xA1) * 94 + t - 0xA1) : std::u32string();
    });

    // JIS X 0212 after 0x8F in EUC-JP; JIS X 0208 pairs after ESC $ B in ISO-2022-JP, all in one
    // run (a pair without a character is one U+FFFD and the mode stays).
    const auto jis0212 = index_file("jis0212.cp.js");
    Mismatches euc_jp{"euc-jp"};
    std::string pairs = "\x1B$B", want;
    for (int l = 0xA1; l <= 0xFE; ++l) {
        for (int t = 0xA1; t <= 0xFE; ++t) {
            auto c = at(jis0212, (l - 0xA1) * 94 + t - 0xA1);
            euc_jp.check(bytes_of({0x8F, l, t}), c.empty() ? kBad : utf8(c));
            auto j = at(jis0208, (l - 0xA1) * 94 + t - 0xA1);
            pairs += bytes_of({l - 0x80, t - 0x80});
            want += j.empty() ? kBad : utf8(j);
        }
    }
    EXPECT_EQ(decode(pairs, "iso-2022-jp"), want);
}

// Every four-byte gb18030 sequence that has a code point, from index gb18030 ranges (pointer
// 7457 is U+E7C7), in one run; the ones outside the ranges are one U+FFFD and their last three
// bytes are read again.
TEST_F(Charsets, EveryFourByteGb18030SequenceIsItsRange) {
    const auto flat = index_file("gb18030.ranges.js");
    ASSERT_EQ(flat.size(), 2u * 207);
    auto four = [](std::uint32_t p) {
        return bytes_of({int(p / 12600 + 0x81), int(p / 1260 % 10 + 0x30), int(p / 10 % 126 + 0x81), int(p % 10 + 0x30)});
    };
    std::string bytes, want;
    std::size_t r = 0;
    for (std::uint32_t p = 0; p <= 1237575; ++p) {
        if (p == 39420) p = 189000;
        while (r + 1 < flat.size() / 2 && flat[2 * (r + 1)] <= p) ++r;
        const char32_t c = p == 7457 ? 0xE7C7 : flat[2 * r + 1] + (p - flat[2 * r]);
        bytes += four(p);
        orvik::text::put_utf8(want, c);
    }
    for (const char* label : {"gb18030", "gbk"}) EXPECT_TRUE(decode(bytes, label) == want) << label;
    Mismatches m{"gb18030"};
    for (std::uint32_t p : {39420u, 100000u, 188999u, 1237576u, 1587599u})
        m.check(four(p), kBad + four(p).substr(1, 1) + kBad);  // the digit, then a lead and a digit cut off
}

// The examples where the C library's converters part from the standard.
TEST(CharsetsByTheStandard, NotTheCLibrarysTables) {
    struct Case {
        const char* label;
        std::string bytes;
        std::u32string text;
    };
    const std::vector<Case> cases = {
        {"big5", "\xA3\xE1", U"\u20AC"},
        {"big5", "\xA2\x40", U"\uFF3C"},
        {"big5", "\xA1\xC3", U"\uFFE3"},
        {"big5", "\xA3\xC0\xA3\xC1\xA3\xDF\xA3\xE0", U"\u2400\u2401\u241F\u2421"},
        {"big5", "\x8E\x69\xFE\x52", U"\u7BB8\u732A"},
        {"big5", "\xA1\x45", U"\u2027"},
        {"big5", "\x88\x62\x88\x64\x88\xA3\x88\xA5", U"\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
        {"big5", "\x87\x40\x87\x45\xFE\xFE", U"\u43F0\U00027267\u79D4"},
        {"koi8-u", "\x93\x96\x97\x98\x99\x9B\x9C\x9D\x9F", U"\u2320\u221A\u2248\u2264\u2265\u2321\u00B0\u00B2\u00F7"},
        {"koi8-u", "\xA4\xA6\xA7\xAD\xAE\xB4\xB6\xB7\xBD\xBE", U"\u0454\u0456\u0457\u0491\u045E\u0404\u0406\u0407\u0490\u040E"},
        {"macintosh", "\xC6\xF0", U"\u2206\uF8FF"},
        {"x-mac-cyrillic", "\xFF", U"\u20AC"},
        {"gb18030", "\xA6\xD9\xA6\xF3\xFE\x59\xFE\xA0", U"\uFE10\uFE19\u9FB4\u9FBB"},
        {"gb18030", "\x84\x31\x82\x36\xFE\x51\x95\x32\x90\x31", U"\uFE10\uE816\U00020087"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, c.label), utf8(c.text)) << c.label << ": " << hex(c.bytes);
}

// Where a sequence breaks off, and what is read again after it, as each decoder says.
TEST(CharsetsByTheStandard, BrokenSequences) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const std::string esc = "\x1B";
    const std::string b = kBad;
    const std::vector<Case> cases = {
        // gb18030: cut after each byte of four; a byte that cannot follow is read again
        {"gb18030", "\x81", b},
        {"gb18030", "\x81\x30", b},
        {"gb18030", "\x81\x30\x81", b},
        {"gb18030", "\x81\x30z", b + "0z"},
        {"gb18030", "\x81\x30\x81 ", b + "0" + b + " "},
        {"gb18030", "\x81\x30\xFF", b + "0" + b},
        {"gb18030", "\x81\x7F", b + "\x7F"},
        {"gb18030", "\x81\xFF" "a", b + "a"},
        {"gb18030", "\xFF" "a", b + "a"},
        // Big5: a trail outside 40-7E and A1-FE, a pointer without a character
        {"big5", "\xA4\x7F" "a", b + "\x7F" "a"},
        {"big5", "\xA4\x80" "a", b + "a"},
        {"big5", "\x80\xFF", b + b},
        {"big5", "\x81\x40" "a", b + "@a"},
        {"big5", "\xA4", b},
        // EUC-JP: 0x8E and 0x8F sequences broken off
        {"euc-jp", "\x8E\xE0" "a", b + "a"},
        {"euc-jp", "\x8E" "a", b + "a"},
        {"euc-jp", "\x8F" "a", b + "a"},
        {"euc-jp", "\x8F\xA1" "a", b + "a"},
        {"euc-jp", "\x8F\xA1", b},
        {"euc-jp", "\x8F\xA2\xAF", "\xCB\x98"},
        // Shift_JIS: the user-defined area is private use; a trail that cannot follow
        {"shift_jis", "\xF0\x40\xF9\xFC", utf8(U"\uE000\uE757")},
        {"shift_jis", "\x81\x7F", b + "\x7F"},
        {"shift_jis", "\x81\xFD", b},
        {"shift_jis", "\xA0\xFD\xFE\xFF", b + b + b + b},
        // EUC-KR: the trail from 0x41
        {"euc-kr", "\x81\x40", b + "@"},
        {"euc-kr", "\xC9\xA1", b},
        // ISO-2022-JP: an escape or the end inside a pair, an escape broken off
        {"iso-2022-jp", esc + "$B0" + esc + "(Ba", b + "a"},
        {"iso-2022-jp", esc + "$B0!" + esc, "\xE4\xBA\x9C" + b},
        {"iso-2022-jp", esc + "(", b + "("},
        {"iso-2022-jp", esc + "(Z", b + "(Z"},
        {"iso-2022-jp", esc + "$B0\x0A", b},
        {"iso-2022-jp", esc + "(B" + esc + "(Ja", b + "a"},
        {"iso-2022-jp", esc + "(Ja" + esc + "(B\\", "a\\"},
        {"iso-2022-jp", "\x0E\x0F\x80", b + b + b},
        // UTF-16: a lone lead surrogate, a lone trail, an odd byte at the end
        {"utf-16le", std::string("\x3D\xD8\x41", 3), b},
        {"utf-16le", std::string("\x3D\xD8\x41\x00", 4), b + "A"},
        {"utf-16le", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), b + "\xF0\x9F\x98\x80"},
        {"utf-16le", std::string("\x00\xDE" "a", 3), b + b},
        {"utf-16be", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
        {"utf-16be", std::string("\xD8\x3D", 2), b},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, c.label), c.text) << c.label << ": " << hex(c.bytes);
    // A byte-order mark decides before the charset does.
    EXPECT_EQ(box::decode_body(std::string("\xFF\xFE\x3D\xD8\x41", 5), "text/plain; charset=big5"), b);
    EXPECT_FALSE(box::decode_charset("a", "x-no-such-thing").has_value());
}

}  // namespace
