/*
 * Converts box records to and from JSON, classifies host strings, and decides when two records
 * mean the same box and how to combine them. build_box_record uses the host tests to sort a host
 * into the LAN or the public field, and the pairing code then relies on is_same_box and
 * merge_box_record. The functions work on their arguments alone: they share no state, and the
 * address tests parse text without any name lookup.
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "box_store/store.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace orvik::box {
using text::ascii_iequals;
using text::ascii_lower;
using text::trim_unicode;

// ---- JSON ----

Json box_record_to_json(const BoxRecord& r) { return records::write(r); }

std::string box_records_to_text(const std::vector<BoxRecord>& list) {
    Json a = Json::array();
    for (const auto& r : list) a.push_back(box_record_to_json(r));
    return dump_compact(a);
}

std::expected<BoxRecord, std::string> box_record_from_json(const Json& v) {
    return records::read<BoxRecord>(v, records::Form::ObjectOrArray);
}

std::expected<BoxRecord, std::string> parse_box_record(std::string_view text) {
    return records::parse<BoxRecord>(text, records::Form::ObjectOrArray);
}

std::expected<std::vector<BoxRecord>, std::string> parse_box_recents(std::string_view text) {
    auto v = TRY(parse_strict(text));
    if (!v.is_array()) return std::unexpected("invalid type: " + describe_unexpected(v) + ", expected a sequence");
    std::vector<BoxRecord> out;
    out.reserve(v.size());
    // One bad element fails the whole list, since TRY returns its error from this function.
    for (const auto& e : v) out.push_back(TRY(box_record_from_json(e)));
    return out;
}

BoxSummary box_summary(const BoxRecord& r) {
    // The values are matched by position, so their order must follow the fields of BoxSummary. The
    // fingerprint is reduced to whether there is one.
    return BoxSummary{r.name, r.host, r.port, r.scheme, r.pinned_cert_sha256.has_value(), r.lan_host, r.public_host};
}

Json box_summary_json(const BoxRecord& r) { return records::write(box_summary(r)); }

Json box_summaries_json(const std::vector<BoxRecord>& list) {
    Json a = Json::array();
    for (const auto& r : list) a.push_back(box_summary_json(r));
    return a;
}

// ---- host tests ----

bool ends_with_local(std::string_view host) {
    // Trimming and lowering let " Box.LOCAL" match. A final dot is not removed, so "box.local."
    // does not.
    std::string h = ascii_lower(trim_unicode(host));
    static constexpr std::string_view suffix = ".local";
    return h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_private_ip_host(std::string_view host) {
    std::string h = trim_unicode(host);
    if (h.find('\0') != std::string::npos) return false;
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
        // s_addr is in network byte order, so b[0] is the first number of the address on every
        // platform.
        auto b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
        if (b[0] == 10 || b[0] == 127) return true;
        // The mask keeps the upper four bits, which covers 172.16 to 172.31: 31 & 0xF0 is 16,
        // while 32 & 0xF0 is 32.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
        if (b[0] == 192 && b[1] == 168) return true;
        if (b[0] == 169 && b[1] == 254) return true;
        return false;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
        const unsigned char* b = a6.s6_addr;
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(b, loopback, 16) == 0) return true;
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
        if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
        return false;
    }
    return false;
}

bool is_lan_host(std::string_view host) { return ends_with_local(host) || is_private_ip_host(host); }

// A name that already ends in ".local" is returned trimmed, its case kept. Otherwise it is split
// at everything but ASCII letters, digits and "-", and the last word starting with "orvik-" wins:
// "My Box (orvik-A1)" gives "My", "Box", "", "orvik-A1", "" and so "orvik-a1.local".
std::optional<std::string> mdns_name_from_box_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string t = trim_unicode(*name);
    if (t.empty()) return std::nullopt;
    if (ends_with_local(t)) return t;
    std::vector<std::string> words;
    std::string cur;
    for (char c : t) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == '-')) {
            cur.push_back(c);
        } else {
            words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            cur.clear();
        }
    }
    words.push_back(std::move(cur));
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        std::string w = ascii_lower(*it);
        // The size test asks for at least one character after the prefix; "orvik-" alone is no
        // name.
        if (w.size() > 6 && w.compare(0, 6, "orvik-") == 0) return w + ".local";
    }
    return std::nullopt;
}

std::vector<std::string> box_host_names(const BoxRecord& r) {
    std::vector<std::string> out{r.host};
    if (r.lan_host) out.push_back(*r.lan_host);
    if (r.public_host) out.push_back(*r.public_host);
    return out;
}

BoxRecord build_box_record(const std::optional<std::string>& name, std::string_view host, std::uint16_t port,
                           std::string_view scheme, const std::optional<std::string>& fingerprint,
                           const std::optional<std::string>& public_host) {
    BoxRecord r;
    r.host = trim_unicode(host);
    if (is_lan_host(r.host)) {
        auto m = mdns_name_from_box_name(name);
        // The ".local" name is preferred because it outlives a change of address; the given host
        // is still kept in r.host.
        r.lan_host = m ? *m : r.host;
        r.public_host = std::nullopt;
    } else {
        r.public_host = r.host;
        r.lan_host = mdns_name_from_box_name(name);
    }
    if (public_host) {
        std::string p = trim_unicode(*public_host);
        // A LAN host is refused as the public one. Any other value replaces the public host taken
        // from the host argument.
        if (!p.empty() && !is_lan_host(p)) r.public_host = p;
    }
    r.name = name;
    r.port = port;
    r.scheme = std::string(scheme);
    r.pinned_cert_sha256 = fingerprint;
    return r;
}

bool is_same_box(const BoxRecord& a, const BoxRecord& b) {
    // Equal fingerprints settle it even when port and hosts differ. Differing or missing ones do
    // not decide; the addresses are compared next.
    if (a.pinned_cert_sha256 && b.pinned_cert_sha256 && ascii_iequals(*a.pinned_cert_sha256, *b.pinned_cert_sha256))
        return true;
    if (a.port != b.port) return false;
    for (const auto& x : box_host_names(a))
        for (const auto& y : box_host_names(b))
            if (ascii_iequals(x, y)) return true;
    return false;
}

// Host, port and scheme come from the incoming record, while an optional field it lacks is taken
// from the previous one.
BoxRecord merge_box_record(const BoxRecord& previous, const BoxRecord& incoming) {
    BoxRecord r;
    r.host = incoming.host;
    r.port = incoming.port;
    r.scheme = incoming.scheme;
    r.name = incoming.name ? incoming.name : previous.name;
    r.pinned_cert_sha256 = incoming.pinned_cert_sha256 ? incoming.pinned_cert_sha256 : previous.pinned_cert_sha256;
    r.public_host = incoming.public_host ? incoming.public_host : previous.public_host;
    if (!incoming.lan_host) {
        r.lan_host = previous.lan_host;
    } else if (!previous.lan_host) {
        r.lan_host = incoming.lan_host;
    } else if (ends_with_local(*previous.lan_host) && !ends_with_local(*incoming.lan_host)) {
        r.lan_host = previous.lan_host;
    } else {
        r.lan_host = incoming.lan_host;
    }
    return r;
}

// The port must match, and then any of the entry's hosts will do, ignoring ASCII case. The given
// host is not trimmed here.
bool recent_matches(const BoxRecord& entry, std::string_view host, std::uint16_t port) {
    if (entry.port != port) return false;
    for (const auto& n : box_host_names(entry))
        if (ascii_iequals(n, host)) return true;
    return false;
}

}  // namespace orvik::box
