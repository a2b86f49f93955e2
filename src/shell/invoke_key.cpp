/*
 * Makes random text keys and compares them. generate_invoke_key fills a 16-byte buffer from the
 * kernel and hands it to z85_encode, which turns 4 bytes at a time into 5 printable characters.
 * same_key compares two such texts, and no state is kept between calls.
 */
#include "shell/invoke_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvik::shell {

namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) v = (v << 8) | static_cast<unsigned char>(bytes[i + j]);
        char chunk[5];
        // Digits come out lowest first, so the chunk fills from its end: bytes 0, 0, 0, 86 give v
        // = 86 and the text 00011.
        for (int k = 4; k >= 0; --k) {
            chunk[k] = kZ85[v % 85];
            v /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

std::string generate_invoke_key() {
    char buf[16];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        // A signal may interrupt the read before any byte arrives; errno is only meaningful when n
        // is negative.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "failed to read random bytes for the invoke key\n");
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    return z85_encode(std::string_view(buf, sizeof buf));
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace orvik::shell
