#pragma once
// The paired box ("box.json"), the recent boxes ("box-recents.json"), their caches, the host
// tests, and the base URL of the current box with address probing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace orvik::box {

struct BoxRecord {
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 0;
    std::string scheme;
    std::optional<std::string> pinned_cert_sha256;
    std::optional<std::string> lan_host;
    std::optional<std::string> public_host;

    bool operator==(const BoxRecord&) const = default;
};

constexpr auto record_table(records::Of<BoxRecord>) {
    using enum records::Need;
    return records::table("struct BoxRecord",
                      records::field("name", &BoxRecord::name, Nullable),
                      records::field("host", &BoxRecord::host),
                      records::field("port", &BoxRecord::port),
                      records::field("scheme", &BoxRecord::scheme),
                      records::field("pinned_cert_sha256", &BoxRecord::pinned_cert_sha256, Nullable),
                      records::field("lan_host", &BoxRecord::lan_host, Nullable),
                      records::field("public_host", &BoxRecord::public_host, Nullable));
}

// The page's view of a box: the record with only whether it is pinned.
struct BoxSummary {
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 0;
    std::string scheme;
    bool pinned = false;
    std::optional<std::string> lan_host;
    std::optional<std::string> public_host;
};

constexpr auto record_table(records::Of<BoxSummary>) {
    using enum records::Need;
    return records::table("struct BoxSummary",
                      records::field("name", &BoxSummary::name, Nullable),
                      records::field("host", &BoxSummary::host),
                      records::field("port", &BoxSummary::port),
                      records::field("scheme", &BoxSummary::scheme),
                      records::field("pinned", &BoxSummary::pinned),
                      records::field("lan_host", &BoxSummary::lan_host, Nullable),
                      records::field("public_host", &BoxSummary::public_host, Nullable));
}

// ---- JSON form ----
Json box_record_to_json(const BoxRecord& r);                       // keys in field order, nulls kept
std::string box_records_to_text(const std::vector<BoxRecord>& list);  // "[…,…]" compact
// Object (any key order, unknown keys skipped) or an array of exactly the seven values.
std::expected<BoxRecord, std::string> box_record_from_json(const Json& v);
BoxSummary box_summary(const BoxRecord& r);
std::expected<BoxRecord, std::string> parse_box_record(std::string_view text);
std::expected<std::vector<BoxRecord>, std::string> parse_box_recents(std::string_view text);

// The page's view of a box: name, host, port, scheme, pinned, lan_host, public_host.
Json box_summary_json(const BoxRecord& r);
Json box_summaries_json(const std::vector<BoxRecord>& list);

// ---- text helpers ----

// ---- host tests and record building ----
bool ends_with_local(std::string_view host);
bool is_private_ip_host(std::string_view host);
bool is_lan_host(std::string_view host);
std::optional<std::string> mdns_name_from_box_name(const std::optional<std::string>& name);
std::vector<std::string> box_host_names(const BoxRecord& r);

BoxRecord build_box_record(const std::optional<std::string>& name, std::string_view host, std::uint16_t port,
                           std::string_view scheme, const std::optional<std::string>& fingerprint,
                           const std::optional<std::string>& public_host);
bool is_same_box(const BoxRecord& a, const BoxRecord& b);
BoxRecord merge_box_record(const BoxRecord& previous, const BoxRecord& incoming);

// ---- files and caches ----
std::optional<BoxRecord> load_box_record();
std::vector<BoxRecord> read_box_recents();
std::vector<BoxRecord> load_box_recents();
std::expected<void, std::string> write_box_recents(const std::vector<BoxRecord>& list);
void save_box_files(const BoxRecord& record);
// Pairing a box that is not the current one, and unpairing, sign the user out first. Signing
// out belongs to the sign-in layer above this one: the app connects it here (shared state).
struct PairingHooks {
    std::function<void()> sign_out;
};
BoxRecord save_current_box(const PairingHooks& hooks, BoxRecord record);
void forget_resolved_host();

// Unpairing and forgetting (the bodies of box_clear and box_forget_recent).
void clear_current_box(const PairingHooks& hooks);
bool recent_matches(const BoxRecord& entry, std::string_view host, std::uint16_t port);
std::vector<BoxRecord> forget_recent(std::string_view host, std::uint16_t port);

// ---- base URL and address probing ----
inline constexpr std::chrono::milliseconds kProbeWait{1200};
inline constexpr std::chrono::seconds kResolvedHostTtl{15};

std::string box_base_url();
std::vector<std::string> candidate_hosts(const BoxRecord& r);
void push_unique_host(std::vector<std::string>& list, std::string_view host);
// Blocking TCP check: resolve, first address only, connect within `wait`, close at once.
bool probe_host_reachable(const std::string& host, std::uint16_t port,
                          std::chrono::milliseconds wait = kProbeWait);
// A host that may stand in a URL: a DNS name or an IP literal, with no NUL byte anywhere.
bool url_host_ok(std::string_view host);
// "{scheme}://{host}:{port}"; a host that is neither a DNS name nor an IP literal is replaced
// by a name that never resolves, so nothing else can be spliced into the URL.
std::string compose_base_url(std::string_view scheme, std::string_view host, std::uint16_t port);

namespace detail {
// For tests: the cached host, if any.
std::optional<std::string> resolved_host_peek();
// For tests: drop both record caches so the files are read again.
void reset_caches_for_tests();
}  // namespace detail

}  // namespace orvik::box
