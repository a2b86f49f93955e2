#include "core/text.hpp"

#include <algorithm>

namespace orvik::text {

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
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
        if (need > 0) {
            for (std::size_t k = 0; k < need && j < in.size(); ++k, ++j) {
                unsigned char b = byte(j);
                if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            }
            if (j - i == need + 1) {
                out.append(in.substr(i, need + 1));
                i = j;
                continue;
            }
        }
        out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

std::string utf8_lossy_bounded(std::string_view bytes, std::size_t max_bytes) {
    // Decoding never shortens a prefix, so the first max_bytes + 1 bytes tell whether it fits.
    std::string out = utf8_lossy(bytes.substr(0, max_bytes + 1));
    if (out.size() <= max_bytes && bytes.size() <= max_bytes) return out;
    std::size_t cut = std::min(max_bytes, out.size());
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "\xE2\x80\xA6";  // …
    return out;
}

// Nothing was replaced exactly when the text comes back unchanged.
bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

}  // namespace orvik::text
