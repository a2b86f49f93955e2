/*
 * Turns bytes in a named web encoding into UTF-8. decode_charset looks the label up in kEncodings
 * and picks a decoder, which run() feeds one byte at a time and then the end marker. A decoder
 * keeps half-read characters in its own fields and answers each item with a Step; run() appends
 * the code points and moves back when the step asks for items to be read again. Malformed input
 * becomes U+FFFD and decoding goes on, so only an unknown label fails. UTF-8 and the replacement
 * encoding do not go through run().
 */
#include "box_media/charset.hpp"

#include <algorithm>
#include <cstdint>

#include "box_media/charset_tables.hpp"
#include "core/text.hpp"

namespace orvik::box {
namespace {

namespace tables = charset_tables;

constexpr char32_t kReplacement = 0xFFFD;
// Being negative, it lies outside every byte range tested with in(), so it can never pass for a
// lead or trail byte.
constexpr int kEnd = -1;  // the end of the input, read as one more item

// What a decoder makes of one byte (or of the end): nothing yet, one or two code points, an
// error (one U+FFFD), or the end. `prepend` of the items just read are read again after it.
struct Step {
    enum Kind : std::uint8_t { Continue, Emit, Error, Finished } kind = Continue;
    // The count includes the item now being handled: 1 reads just that one again, 2 also the one
    // before it.
    std::uint8_t prepend = 0;
    char32_t first = 0;
    char32_t second = 0;  // a second code point (Big5), or 0
};

Step go_on() { return {}; }
Step emit(char32_t c, char32_t second = 0) { return {Step::Emit, 0, c, second}; }
Step error(std::uint8_t prepend = 0) { return {Step::Error, prepend}; }
Step finished() { return {Step::Finished}; }

bool in(int b, int lo, int hi) { return b >= lo && b <= hi; }
bool ascii(int b) { return in(b, 0x00, 0x7F); }

// Runs a decoder over the bytes and then the end.
template <class Decoder>
std::string run(std::string_view bytes, Decoder decoder) {
    // Only a first guess at the size; the string grows when needed, as when one byte of half-width
    // katakana becomes three bytes of UTF-8.
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t i = 0;
    for (;;) {
        // The cast keeps bytes from 0x80 up positive. With a signed char, 0xFF would become -1 and
        // look like kEnd.
        const int byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : kEnd;
        // The index advances past the end too, so giving back the end marker works like giving
        // back a byte. Finished is the only way out of the loop: a decoder must clear its pending
        // state before it reports an error at the end, or before it gives items back, or the loop
        // would not get on.
        ++i;
        const Step step = decoder.step(byte);
        i -= step.prepend;
        switch (step.kind) {
            case Step::Continue: break;
            case Step::Emit:
                text::put_utf8(out, step.first);
                if (step.second != 0) text::put_utf8(out, step.second);
                break;
            case Step::Error: text::put_utf8(out, kReplacement); break;
            case Step::Finished: return out;
        }
    }
}

// ---- the indexes ----

// The code point of a pointer in an index, 0 for none.
char32_t index_code_point(const tables::Index& index, std::uint32_t pointer) {
    // For example, with first at 10, pointer 5 wraps to 4294967291 and fails the size test, so one
    // comparison checks both ends. A stored 0 marks a gap, and callers treat it like a pointer out
    // of range.
    const std::uint32_t k = pointer - index.first;  // below `first` wraps past `size`
    return k < index.size ? index.code_points[k] : 0;
}

char32_t big5_code_point(std::uint32_t pointer) {
    const std::uint32_t k = pointer - tables::kBig5.first;
    if (k >= tables::kBig5.size) return 0;
    // The table holds only the low 16 bits. One bit per entry in kBig5Plane2 says whether the
    // character lies in plane 2: entry 10 is bit 2 of byte 1, and when it is set 0x20000 is added.
    char32_t c = tables::kBig5.code_points[k];
    if (tables::kBig5Plane2[k / 8] >> (k % 8) & 1) c += 0x20000;
    return c;
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // The upper block, 189000 to 1237575, holds 1048576 pointers, as many as there are code points
    // from U+10000 to U+10FFFF. The pointers between the two blocks map to nothing.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    // A single exception that must be tested before the search, which would otherwise compute a
    // value from the range around it.
    if (pointer == 7457) return 0xE7C7;
    const tables::Range* end = tables::kGb18030Ranges + tables::kGb18030RangeCount;
    // upper_bound finds the first range that starts after the pointer, so the one before it holds
    // the pointer. The distance into that range is then added: a range from pointer 100 at U+0200
    // would give U+0203 for pointer 103.
    const tables::Range* range = std::upper_bound(tables::kGb18030Ranges, end, pointer,
                                                  [](std::uint32_t p, const tables::Range& r) { return p < r.pointer; });
    --range;  // the first range starts at pointer 0
    return range->code_point + (pointer - range->pointer);
}

// ---- the decoders ----

struct SingleByteDecoder {
    // Must have 128 entries, as byte 0x80 reads entry 0 and 0xFF entry 127. A 0 entry is an
    // unassigned byte and gives an error.
    const char16_t* high;  // bytes 0x80-0xFF
    Step step(int b) {
        if (b == kEnd) return finished();
        if (ascii(b)) return emit(static_cast<char32_t>(b));
        const char32_t c = high[b - 0x80];
        return c != 0 ? emit(c) : error();
    }
};

struct UserDefinedDecoder {
    Step step(int b) {
        if (b == kEnd) return finished();
        // Upper bytes map in order to private-use code points, 0x80 to U+F780 and 0xFF to U+F7FF,
        // so this decoder never reports an error.
        return emit(ascii(b) ? static_cast<char32_t>(b) : char32_t{0xF780} + static_cast<char32_t>(b - 0x80));
    }
};

// Pairs bytes into 16-bit units, then pairs surrogates. lead_byte holds half a unit and
// lead_surrogate a high surrogate waiting for its partner; -1 and 0 mean nothing is waiting.
struct Utf16Decoder {
    bool big_endian;
    int lead_byte = -1;
    char32_t lead_surrogate = 0;
    Step step(int b) {
        if (b == kEnd) {
            // Half a unit, a waiting surrogate or both together make one error. Both are cleared,
            // so the end marker that run() sends next finishes.
            if (lead_byte < 0 && lead_surrogate == 0) return finished();
            lead_byte = -1;
            lead_surrogate = 0;
            return error();
        }
        if (lead_byte < 0) {
            lead_byte = b;
            return go_on();
        }
        // The bytes D8 3D form 0xD83D in big-endian order; little-endian text carries the same
        // unit as 3D D8.
        const char32_t unit = static_cast<char32_t>(big_endian ? (lead_byte << 8) + b : (b << 8) + lead_byte);
        lead_byte = -1;
        if (lead_surrogate != 0) {
            const char32_t lead = lead_surrogate;
            lead_surrogate = 0;
            // For D83D DE00: 0x3D shifted left by 10 is 0xF400, DE00 adds 0x200, and with 0x10000
            // the result is U+1F600.
            if (in(static_cast<int>(unit), 0xDC00, 0xDFFF)) return emit(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
            return error(2);  // the unit after a lone lead surrogate is read again
        }
        if (in(static_cast<int>(unit), 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
            return go_on();
        }
        // A trail surrogate with no lead before it is used up whole: one error for its two bytes.
        if (in(static_cast<int>(unit), 0xDC00, 0xDFFF)) return error();
        return emit(unit);
    }
};

// Serves both GBK and gb18030, reading one, two or four bytes. The three fields fill in order and
// accepted values are never 0, so 0 means not yet read. step() tests the deepest field first,
// because the earlier ones stay set while a four-byte sequence is being read.
struct Gb18030Decoder {
    int first = 0, second = 0, third = 0;
    Step step(int b) {
        if (b == kEnd) {
            if (first == 0 && second == 0 && third == 0) return finished();
            first = second = third = 0;
            return error();
        }
        if (third != 0) {
            // The four bytes are digits of a mixed-radix number with 10, 126 and 10 values after
            // the first. 84 31 A4 37 gives ((3 * 10 + 1) * 126 + 35) * 10 + 7 = 39417, and 90 30
            // 81 30 gives 189000, the start of the upper block.
            char32_t c = 0;
            if (in(b, 0x30, 0x39))
                c = gb18030_ranges_code_point(static_cast<std::uint32_t>(
                    (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30));
            first = second = third = 0;
            // Only the first byte is given up. The other three are read again, so the digit in
            // second place comes out as itself and the third byte may start a new character.
            return c != 0 ? emit(c) : error(3);
        }
        if (second != 0) {
            if (in(b, 0x81, 0xFE)) {
                third = b;
                return go_on();
            }
            first = second = 0;
            // The digit was taken as part of a four-byte form that did not follow, so it and the
            // present byte are read again.
            return error(2);
        }
        if (first != 0) {
            if (in(b, 0x30, 0x39)) {
                second = b;
                return go_on();
            }
            const int lead = first;
            first = 0;
            char32_t c = 0;
            // Trail bytes skip 0x7F, which leaves 190 per lead: 0x7E is cell 62 and 0x80 is cell
            // 63. Subtracting 0x41 above the gap closes it.
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE))
                c = index_code_point(tables::kGb18030, static_cast<std::uint32_t>((lead - 0x81) * 190 + b - (b < 0x7F ? 0x40 : 0x41)));
            if (c != 0) return emit(c);
            // An ASCII byte is given back, so a broken lead cannot swallow a line break or a
            // quote. Another byte is used up with the lead in a single error.
            return error(ascii(b) ? 1 : 0);
        }
        if (ascii(b)) return emit(static_cast<char32_t>(b));
        // Byte 0x80 stands alone as the euro sign; lead bytes start at 0x81.
        if (b == 0x80) return emit(0x20AC);
        if (in(b, 0x81, 0xFE)) {
            first = b;
            return go_on();
        }
        return error();
    }
};

struct Big5Decoder {
    int lead = 0;
    Step step(int b) {
        if (b == kEnd) {
            if (lead == 0) return finished();
            lead = 0;
            return error();
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t c = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) {
                // A lead has 157 cells: 63 for trails 0x40-0x7E, then 94 for 0xA1-0xFE, where 0xA1
                // - 0x62 = 63 carries straight on. The bytes 88 62 give 7 * 157 + 34 = 1133, the
                // first of the special pointers below.
                const auto pointer = static_cast<std::uint32_t>((l - 0x81) * 157 + b - (b < 0x7F ? 0x40 : 0x62));
                // Four pointers are a letter and a combining mark.
                switch (pointer) {
                    case 1133: return emit(0x00CA, 0x0304);
                    case 1135: return emit(0x00CA, 0x030C);
                    case 1164: return emit(0x00EA, 0x0304);
                    case 1166: return emit(0x00EA, 0x030C);
                    default: c = big5_code_point(pointer);
                }
            }
            // A c of 0 means either a byte outside the trail ranges or a pointer with no
            // character; both end as an error.
            if (c != 0) return emit(c);
            return error(ascii(b) ? 1 : 0);
        }
        if (ascii(b)) return emit(static_cast<char32_t>(b));
        if (in(b, 0x81, 0xFE)) {
            lead = b;
            return go_on();
        }
        return error();
    }
};

// Reads ASCII, pairs from JIS X 0208, 0x8E plus one byte of half-width katakana, and 0x8F plus a
// JIS X 0212 pair. The two prefix bytes are kept in lead just like an ordinary first byte.
struct EucJpDecoder {
    int lead = 0;
    bool jis0212 = false;
    Step step(int b) {
        if (b == kEnd) {
            if (lead == 0) return finished();
            lead = 0;
            return error();
        }
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            lead = 0;
            // 8E B1 is 0x10 places after the first katakana, hence U+FF71.
            return emit(0xFF61 - 0xA1 + static_cast<char32_t>(b));
        }
        if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            // The second byte takes the place of 0x8F as the lead, so the third goes through the
            // ordinary pair code below; the flag only changes which index is used.
            jis0212 = true;
            lead = b;
            return go_on();
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t c = 0;
            // The lead is tested again because it may still be 0x8E or 0x8F followed by a byte
            // that does not fit, and the subtraction would then go below 0. A4 A2 gives 3 * 94 + 1
            // = 283.
            if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE))
                c = index_code_point(jis0212 ? tables::kJis0212 : tables::kJis0208,
                                     static_cast<std::uint32_t>((l - 0xA1) * 94 + b - 0xA1));
            // Cleared whether or not the pair was found, so the next pair starts with JIS X 0208
            // again.
            jis0212 = false;
            if (c != 0) return emit(c);
            return error(ascii(b) ? 1 : 0);
        }
        if (ascii(b)) return emit(static_cast<char32_t>(b));
        if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
            lead = b;
            return go_on();
        }
        return error();
    }
};

// ISO-2022-JP: escape sequences switch between ASCII, JIS-Roman, half-width katakana and JIS X
// 0208 pairs; a bad byte is one U+FFFD and the mode stays, and two escape sequences with
// nothing between them are an error too.
struct Iso2022JpDecoder {
    enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    // state says what the next byte is part of. output_state remembers the character set last
    // chosen, which a failed escape sequence goes back to.
    State state = State::Ascii, output_state = State::Ascii;
    // Holds either the first byte of a pair or the second byte of an escape sequence, depending on
    // the state.
    int lead = 0;
    // True from a completed escape sequence until the next byte that is not an escape. It starts
    // false, so a sequence at the very beginning of the text is no error.
    bool output = false;

    Step step(int b) {
        switch (state) {
            case State::Ascii:
            case State::Roman:
            case State::Katakana:
            case State::LeadByte:
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    return go_on();
                }
                // The text may end in any of these modes; a return to ASCII is not required.
                if (b == kEnd) return finished();
                output = false;
                // 0x21 to 0x5F map in order to U+FF61 to U+FF9F.
                if (state == State::Katakana) return in(b, 0x21, 0x5F) ? emit(0xFF61 - 0x21 + static_cast<char32_t>(b)) : error();
                if (state == State::LeadByte) {
                    if (!in(b, 0x21, 0x7E)) return error();
                    lead = b;
                    state = State::TrailByte;
                    return go_on();
                }
                // The control bytes shift-out and shift-in are refused, since character sets
                // change here only by escape sequences.
                if (!ascii(b) || b == 0x0E || b == 0x0F) return error();
                // JIS-Roman differs from ASCII in two places: the backslash byte is the yen sign
                // and the tilde byte an overline.
                if (state == State::Roman && b == 0x5C) return emit(0xA5);
                if (state == State::Roman && b == 0x7E) return emit(0x203E);
                return emit(static_cast<char32_t>(b));
            case State::TrailByte: {
                // The half-read pair is the error. The escape byte itself is kept as the start of
                // a sequence, so it is not given back.
                if (b == 0x1B) {
                    state = State::EscapeStart;
                    return error();
                }
                state = State::LeadByte;
                // The end is given back after the lost half pair has been reported; the state is
                // LeadByte by then, so the second reading finishes.
                if (b == kEnd) return error(1);
                if (!in(b, 0x21, 0x7E)) return error();
                // The same rows of 94 as in EUC-JP, with bytes lower by 0x80: 24 22 gives 283, as
                // A4 A2 does there.
                const char32_t c = index_code_point(tables::kJis0208, static_cast<std::uint32_t>((lead - 0x21) * 94 + b - 0x21));
                return c != 0 ? emit(c) : error();
            }
            case State::EscapeStart:
                if (b == 0x24 || b == 0x28) {
                    lead = b;
                    state = State::Escape;
                    return go_on();
                }
                output = false;
                state = output_state;
                // Only the escape byte is lost. The item after it, which may be the end, is read
                // again in the mode that was in force before.
                return error(1);
            case State::Escape: {
                const int l = lead;
                lead = 0;
                std::optional<State> to;
                // The accepted sequences are ESC ( B, ESC ( J, ESC ( I, and ESC $ followed by @ or
                // B; the last two both select JIS X 0208.
                if (l == 0x28 && b == 0x42) to = State::Ascii;
                if (l == 0x28 && b == 0x4A) to = State::Roman;
                if (l == 0x28 && b == 0x49) to = State::Katakana;
                if (l == 0x24 && (b == 0x40 || b == 0x42)) to = State::LeadByte;
                if (to) {
                    state = output_state = *to;
                    // The old flag is read before it is set again. In ESC ( B ESC $ B the second
                    // switch gives a U+FFFD but still takes effect.
                    const bool was = output;
                    output = true;
                    return was ? error() : go_on();
                }
                output = false;
                state = output_state;
                return error(2);  // the escape's second byte and this one are read again
            }
        }
        return error();
    }
};

struct ShiftJisDecoder {
    int lead = 0;
    Step step(int b) {
        if (b == kEnd) {
            if (lead == 0) return finished();
            lead = 0;
            return error();
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t c = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
                // The two lead ranges are joined: 0x9F is row 30 and 0xE0 row 31. Each row has 188
                // cells, with 0x7F left out of the trails. 82 A0 gives 188 + 95 = 283.
                const auto pointer = static_cast<std::uint32_t>((l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41));
                // Computed without a table: F0 40 is pointer 8836 and gives U+E000, F9 FC is 10715
                // and gives U+E757.
                if (in(static_cast<int>(pointer), 8836, 10715)) return emit(0xE000 - 8836 + pointer);  // user-defined: private use
                c = index_code_point(tables::kJis0208, pointer);
            }
            if (c != 0) return emit(c);
            return error(ascii(b) ? 1 : 0);
        }
        if (ascii(b) || b == 0x80) return emit(static_cast<char32_t>(b));
        // A whole character in one byte, with 0xB1 giving U+FF71. This block lies between the two
        // lead ranges tested next.
        if (in(b, 0xA1, 0xDF)) return emit(0xFF61 - 0xA1 + static_cast<char32_t>(b));
        if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
            lead = b;
            return go_on();
        }
        return error();
    }
};

struct EucKrDecoder {
    int lead = 0;
    Step step(int b) {
        if (b == kEnd) {
            if (lead == 0) return finished();
            lead = 0;
            return error();
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t c = 0;
            // All 190 trail values from 0x41 to 0xFE count, with no gap to close: B0 A1 gives 47 *
            // 190 + 96 = 9026. Trails that stand for nothing are left to the index to reject.
            if (in(b, 0x41, 0xFE)) c = index_code_point(tables::kEucKr, static_cast<std::uint32_t>((l - 0x81) * 190 + b - 0x41));
            if (c != 0) return emit(c);
            return error(ascii(b) ? 1 : 0);
        }
        if (ascii(b)) return emit(static_cast<char32_t>(b));
        if (in(b, 0x81, 0xFE)) {
            lead = b;
            return go_on();
        }
        return error();
    }
};

// ---- the encodings and their labels ----

enum class Enc { Utf8, Utf16Le, Utf16Be, SingleByte, UserDefined, Replacement, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr };

// One encoding of the web's list, the decoder that reads it (a single-byte one with its
// table), and every label that names it (lower case, separated by spaces).
struct Encoding {
    const char* name;
    Enc enc;
    // Set for Enc::SingleByte only, and needed there, because that decoder reads it without a null
    // test.
    const char16_t* table;
    // Keep exactly one space between labels and no capitals: encoding_for lowers the caller's
    // label and compares it with whole words.
    const char* labels;
};

// A label may lead to a wider encoding than it names: "iso-8859-1" and "ascii" are read as
// windows-1252, and "gb2312" as GBK. The first row holding the label wins.
constexpr Encoding kEncodings[] = {
    {"UTF-8", Enc::Utf8, nullptr, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", Enc::SingleByte, tables::kIbm866, "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", Enc::SingleByte, tables::kIso8859_2,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", Enc::SingleByte, tables::kIso8859_3,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", Enc::SingleByte, tables::kIso8859_4,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", Enc::SingleByte, tables::kIso8859_5,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", Enc::SingleByte, tables::kIso8859_6,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", Enc::SingleByte, tables::kIso8859_7,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", Enc::SingleByte, tables::kIso8859_8,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", Enc::SingleByte, tables::kIso8859_8, "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", Enc::SingleByte, tables::kIso8859_10,
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", Enc::SingleByte, tables::kIso8859_13, "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", Enc::SingleByte, tables::kIso8859_14, "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", Enc::SingleByte, tables::kIso8859_15, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", Enc::SingleByte, tables::kIso8859_16, "iso-8859-16"},
    {"KOI8-R", Enc::SingleByte, tables::kKoi8R, "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", Enc::SingleByte, tables::kKoi8U, "koi8-ru koi8-u"},
    {"macintosh", Enc::SingleByte, tables::kMacintosh, "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", Enc::SingleByte, tables::kWindows874, "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", Enc::SingleByte, tables::kWindows1250, "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", Enc::SingleByte, tables::kWindows1251, "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", Enc::SingleByte, tables::kWindows1252,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", Enc::SingleByte, tables::kWindows1253, "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", Enc::SingleByte, tables::kWindows1254,
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", Enc::SingleByte, tables::kWindows1255, "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", Enc::SingleByte, tables::kWindows1256, "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", Enc::SingleByte, tables::kWindows1257, "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", Enc::SingleByte, tables::kWindows1258, "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", Enc::SingleByte, tables::kXMacCyrillic, "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", Enc::Gb18030, nullptr, "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", Enc::Gb18030, nullptr, "gb18030"},
    {"Big5", Enc::Big5, nullptr, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", Enc::EucJp, nullptr, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", Enc::Iso2022Jp, nullptr, "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", Enc::ShiftJis, nullptr, "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", Enc::EucKr, nullptr,
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", Enc::Replacement, nullptr, "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", Enc::Utf16Be, nullptr, "unicodefffe utf-16be"},
    {"UTF-16LE", Enc::Utf16Le, nullptr, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", Enc::UserDefined, nullptr, "x-user-defined"},
};

// The vertical tab is not among them, so a label with one at its edge is not found.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The encoding a label names: white space around it ignored, ASCII case ignored.
const Encoding* encoding_for(std::string_view label) {
    while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
    if (label.empty()) return nullptr;
    // Lowered by hand in a copy, so the result does not depend on the locale and bytes above ASCII
    // stay as they are.
    std::string l(label);
    for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& e : kEncodings) {
        std::string_view labels = e.labels;
        std::size_t i = 0;
        while (i < labels.size()) {
            std::size_t end = labels.find(' ', i);
            if (end == std::string_view::npos) end = labels.size();
            // Whole words are compared, so "utf" does not find "utf-8". The returned pointer leads
            // into the constant table and stays valid for the life of the program.
            if (labels.substr(i, end - i) == l) return &e;
            i = end + 1;
        }
    }
    return nullptr;
}

}  // namespace

// nullopt means an unknown or blank label, never bad bytes. The label alone decides the encoding:
// in UTF-16 a leading byte order mark is decoded like other units and stays in the text as U+FEFF.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
    const Encoding* e = encoding_for(label);
    if (e == nullptr) return std::nullopt;
    switch (e->enc) {
        case Enc::Utf8: return text::utf8_lossy(bytes);
        case Enc::Utf16Le: return run(bytes, Utf16Decoder{false});
        case Enc::Utf16Be: return run(bytes, Utf16Decoder{true});
        case Enc::SingleByte: return run(bytes, SingleByteDecoder{e->table});
        case Enc::UserDefined: return run(bytes, UserDefinedDecoder{});
        // These encodings are not decoded at all: any input, whatever its length, becomes one
        // U+FFFD, written here as its UTF-8 bytes, and empty input stays empty.
        case Enc::Replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Enc::Gb18030: return run(bytes, Gb18030Decoder{});
        case Enc::Big5: return run(bytes, Big5Decoder{});
        case Enc::EucJp: return run(bytes, EucJpDecoder{});
        case Enc::Iso2022Jp: return run(bytes, Iso2022JpDecoder{});
        case Enc::ShiftJis: return run(bytes, ShiftJisDecoder{});
        case Enc::EucKr: return run(bytes, EucKrDecoder{});
    }
    return std::nullopt;
}

}  // namespace orvik::box
