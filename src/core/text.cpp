/*
 * Checks, repairs and trims UTF-8 text, and checks and decodes Base64. utf8_step is the strict
 * reader behind both utf8_lossy and is_valid_utf8, so the sequences one keeps are those the other
 * accepts; trim_unicode goes through decode_at instead, because it needs the code point itself.
 * For Base64, base64_check judges the whole text and works out the decoded length before
 * base64_decode writes a byte, which lets the decoding loops run without tests of their own.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace orvik::text {

namespace {

// The bytes from in[i], a byte of 0x80 or more: a well-formed sequence (`ok`, `size` its
// length), or the longest start of one (at least the byte itself), which counts as one fault.
struct Utf8Step {
    std::size_t size;
    bool ok;
};

// `i` must lie inside the input. `need` is the number of bytes that must follow the lead; it stays
// 0 for a byte that can start nothing (80 to C1, F5 to FF), and the step is then one faulty byte.
Utf8Step utf8_step(std::string_view in, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    unsigned char c = byte(i);
    std::size_t need = 0;
    // Narrowed below for four leads: E0 and F0 would otherwise admit overlong forms, ED the
    // surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    // Stops at the first byte that does not fit and leaves it for the next step. In E2 82 41 the
    // 82 fits and the 41 does not: the size is 2 with `ok` false, and 41 is then read as a letter
    // of its own.
    for (std::size_t k = 0; k < need && j < in.size(); ++k, ++j) {
        unsigned char b = byte(j);
        if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return {j - i, need > 0 && j - i == need + 1};
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
    std::string out;
    // A lower bound: a faulty run is one to three bytes long and its replacement takes three, so
    // the result can grow but not shrink.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            out.push_back(in[i]);
            ++i;
            continue;
        }
        Utf8Step step = utf8_step(in, i);
        if (step.ok)
            out.append(in.substr(i, step.size));
        else
            out += "\xEF\xBF\xBD";
        i += step.size;
    }
    return out;
}

std::string utf8_lossy_bounded(std::string_view bytes, std::size_t max_bytes) {
    // Decoding never shortens a prefix, so the first max_bytes + 1 bytes tell whether it fits.
    std::string out = utf8_lossy(bytes.substr(0, max_bytes + 1));
    if (out.size() <= max_bytes && bytes.size() <= max_bytes) return out;
    // Moves back from the limit to the start of a character. For 68 C3 A9 with a limit of 2,
    // out[2] is the continuation byte A9, so `cut` drops to 1 and only the h stays before the
    // ellipsis.
    std::size_t cut = std::min(max_bytes, out.size());
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    // Added on top of the limit, so a cut text can take up to max_bytes + 3 bytes.
    out += "\xE2\x80\xA6";  // …
    return out;
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The lead carries the top four bits, and the two bytes after it six each: U+20AC becomes
        // E2 82 AC.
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

// The sequences utf8_lossy keeps, checked in place (stream lines are checked one by one).
bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Step step = utf8_step(in, i);
        if (!step.ok) return false;
        i += step.size;
    }
    return true;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// U+FFFD is not in the set, so a byte that decode_at cannot read ends the trimming.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

// The code point starting at s[i]; `len` gets its byte length (1 for an ill-formed byte,
// which decodes as U+FFFD).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    int extra = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    // Checked before the loop so that a sequence cut off by the end of the text is not read past
    // it; `len` is still 1 here.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return 0xFFFD;
    // The mask keeps the lead's payload bits: 1F for one extra byte, 0F for two, 07 for three.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto nb = static_cast<unsigned char>(s[i + k]);
        if ((nb & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (nb & 0x3F);
    }
    len = static_cast<std::size_t>(extra) + 1;
    return c;
}

// Start of the code point that ends at s[end-1].
std::size_t prev_start(std::string_view s, std::size_t end) {
    // Needs `end` above 0. Goes back over continuation bytes, at most to end - 4, the longest a
    // sequence can be.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t len = 1;
        if (!is_unicode_space(decode_at(s, b, len))) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t st = prev_start(s, e);
        std::size_t len = 1;
        char32_t c = decode_at(s, st, len);
        // The decoded sequence must end exactly at `e`. In 78 E3 80 80 80, prev_start finds the E3
        // but its sequence is three bytes long, so the last 80 is a stray byte and trimming stops
        // instead of dropping it with the space.
        if (st + len != e || !is_unicode_space(c)) break;
        e = st;
    }
    return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

namespace {

// The 6-bit value of each Base64 character; 64 for '=', 255 for anything else.
constexpr std::array<std::uint8_t, 256> kBase64 = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(255);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    t['='] = 64;
    return t;
}();

std::string base64_error(std::string_view what, std::size_t offset) {
    return "invalid Base64: " + std::string(what) + " at offset " + std::to_string(offset);
}

// The first fault, or none. `decoded` is the length of the bytes the text stands for.
std::optional<std::string> base64_check(std::string_view text, std::size_t& decoded) {
    decoded = 0;
    if (text.size() % 4 != 0)
        return "invalid Base64: a length of " + std::to_string(text.size()) + " characters is not a multiple of 4";
    if (text.empty()) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t body = text.size() - 4;  // every group before the last holds no padding
    std::uint8_t seen = 0;
    // Alphabet values stay below 64, while 64 and 255 both have bit 6 set, so one OR over the body
    // shows whether a fault exists. The second loop looks for its offset only then.
    for (std::size_t i = 0; i < body; ++i) seen |= kBase64[in[i]];
    if (seen >= 64) {
        for (std::size_t i = 0; i < body; ++i) {
            if (kBase64[in[i]] == 64) return base64_error("padding before the end", i);
            if (kBase64[in[i]] > 64) return base64_error("a character outside the alphabet", i);
        }
    }
    const std::uint8_t v[4] = {kBase64[in[body]], kBase64[in[body + 1]], kBase64[in[body + 2]], kBase64[in[body + 3]]};
    for (std::size_t k = 0; k < 4; ++k)
        if (v[k] > 64) return base64_error("a character outside the alphabet", body + k);
    if (v[0] == 64 || v[1] == 64) return base64_error("padding before the end", body + (v[0] == 64 ? 0 : 1));
    if (v[2] == 64 && v[3] != 64) return base64_error("padding before the end", body + 2);
    std::size_t pad = v[3] == 64 ? (v[2] == 64 ? 2 : 1) : 0;
    // Two padding signs leave one byte, so the low four bits of the second character carry
    // nothing. "TQ==" passes (Q is 16) and gives one byte; "TR==" fails (R is 17, low bits 1).
    if (pad == 2 && (v[1] & 0x0f) != 0) return base64_error("unused bits set", body + 1);
    if (pad == 1 && (v[2] & 0x03) != 0) return base64_error("unused bits set", body + 2);
    decoded = text.size() / 4 * 3 - pad;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> base64_fault(std::string_view text) {
    std::size_t decoded = 0;
    return base64_check(text, decoded);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    std::size_t decoded = 0;
    // Must come first: the loops below use table values unchecked, and `out` is sized from
    // `decoded`.
    if (auto fault = base64_check(text, decoded)) return std::unexpected(std::move(*fault));
    std::vector<std::uint8_t> out(decoded);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::size_t full = decoded / 3;  // groups of three whole bytes
    for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
        // Four 6-bit values make 24 bits, cut into three bytes: "TWFu" gives 4D616E, the text
        // "Man".
        std::uint32_t n = (std::uint32_t{kBase64[in[0]]} << 18) | (std::uint32_t{kBase64[in[1]]} << 12) |
                          (std::uint32_t{kBase64[in[2]]} << 6) | kBase64[in[3]];
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    // `in` and `o` now stand at the padded last group. "TWE=" leaves two bytes and "TQ==" one;
    // with one, the third character is padding and is left out of `n`.
    if (std::size_t rest = decoded % 3) {
        std::uint32_t n = (std::uint32_t{kBase64[in[0]]} << 18) | (std::uint32_t{kBase64[in[1]]} << 12) |
                          (rest == 2 ? std::uint32_t{kBase64[in[2]]} << 6 : 0);
        o[0] = static_cast<std::uint8_t>(n >> 16);
        if (rest == 2) o[1] = static_cast<std::uint8_t>(n >> 8);
    }
    return out;
}

}  // namespace orvik::text
