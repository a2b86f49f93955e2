/*
 * Encodes values for URLs and forms, and decides which texts count as hosts. The encoders share
 * one loop and differ in the bytes they keep and in how they write a space. The host checks build
 * on each other: is_valid_host accepts what is_ip_literal accepts before it tries the name rules,
 * and both IP checks leave the parsing to inet_pton.
 */
#include "core/url.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace orvik::url {
namespace {
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
const char* kHex = "0123456789ABCDEF";
}  // namespace

namespace {
// Keeps the bytes `keep` accepts, writes a space as `space` when given, %XX otherwise.
template <typename Keep>
std::string encode(std::string_view value, Keep keep, const char* space) {
    std::string out;
    out.reserve(value.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes of 0x80 and more: C3 A9 becomes
    // "%C3%A9".
    for (unsigned char c : value) {
        if (keep(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && space) {
            out += space;
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}
}  // namespace

std::string percent_encode(std::string_view value) { return encode(value, unreserved, nullptr); }

std::string percent_encode(std::string_view value, bool (*keep)(unsigned char)) { return encode(value, keep, nullptr); }

std::expected<std::string, std::string> path_segment(std::string_view value) {
    if (value.empty()) return std::unexpected(std::string("empty path segment"));
    // Dots are unreserved, so encoding would leave these two as they are and a URL reader would
    // take them as steps in the path. A slash needs no such test: it becomes %2F.
    if (value == "." || value == "..") return std::unexpected("invalid path segment `" + std::string(value) + "`");
    return percent_encode(value);
}

std::string form_value(std::string_view value) {
    // A literal plus sign is not kept and becomes %2B, so it cannot be confused with a space.
    return encode(
        value, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*'; }, "+");
}

bool is_ipv6_literal(std::string_view host) {
    // inet_pton reads up to the first zero byte, so a text holding one is refused before it can
    // match on its first part.
    if (host.empty() || host.size() > 45 || host.find('\0') != std::string_view::npos) return false;
    std::string h(host);
    in6_addr a{};
    return ::inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

bool is_ip_literal(std::string_view host) {
    if (host.find('\0') != std::string_view::npos) return false;  // would be read as a shorter host
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return is_ipv6_literal(std::string_view(h).substr(1, h.size() - 2));
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return true;
    return is_ipv6_literal(h);
}

bool is_valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (is_ip_literal(host)) return true;
    std::string_view h = host;
    if (h.back() == '.') h.remove_suffix(1);
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    bool all_numeric = true;
    // `start` may equal the size, so that an empty label after a final dot is seen: "a.." loses
    // one dot above, and its empty last label is refused here.
    while (start <= h.size()) {
        std::size_t dot = h.find('.', start);
        std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        bool numeric = true;
        for (unsigned char c : label) {
            if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
            if (!std::isdigit(c)) numeric = false;
        }
        all_numeric = numeric;  // the last label decides
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A name whose last label is all digits would read as a (malformed) IPv4 address.
    return !all_numeric;
}

std::string host_for_url(std::string_view host) {
    // A host already in brackets does not match this test and passes through unchanged, so
    // brackets are not doubled.
    if (is_ipv6_literal(host)) return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace orvik::url
