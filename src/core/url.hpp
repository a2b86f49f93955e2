#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace orvik::url {

// Percent-encodes a value as one path segment (unreserved characters kept). "." and ".."
// (and the empty text) are refused: the caller answers bad_request.
std::expected<std::string, std::string> path_segment(std::string_view value);

// application/x-www-form-urlencoded value (space as "+").
std::string form_value(std::string_view value);

// RFC 3986 percent-encoding of every byte outside unreserved.
std::string percent_encode(std::string_view value);
// Percent-encoding of every byte `keep` does not accept.
std::string percent_encode(std::string_view value, bool (*keep)(unsigned char));

// True for a valid DNS name (labels 1-63 of letters, digits, "-" and "_", not starting or
// ending in "-"; the last label not all digits; total <= 253; one trailing dot allowed) or an
// IPv4/IPv6 literal (IPv6 with or without brackets). Routers and mDNS responders hand out
// names with "_", and TLS server names may carry it.
bool is_valid_host(std::string_view host);
bool is_ipv6_literal(std::string_view host);  // without brackets
bool is_ip_literal(std::string_view host);

// The host as it stands in a URL: IPv6 literals in brackets, everything else unchanged.
std::string host_for_url(std::string_view host);

}  // namespace orvik::url
