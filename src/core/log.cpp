#include "core/log.hpp"

#include <unistd.h>

#include <string>

namespace orvik::log {

void line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    // One write per line keeps lines whole between threads.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace orvik::log
