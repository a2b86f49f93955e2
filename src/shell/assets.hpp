#pragma once
// The embedded page: one sorted static table of Brotli-compressed files, keyed by path.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::shell {

struct AssetEntry {
    std::string_view path;  // "/index.html"
    std::string_view data;  // Brotli
};

struct AssetTable {
    const AssetEntry* entries = nullptr;
    std::size_t count = 0;
};

// The table compiled into the executable (generated from the page's build).
AssetTable embedded_assets();

// Exact path lookup (the table is sorted by path).
const AssetEntry* find_asset(AssetTable table, std::string_view path);

// The file for a request path: "/" and extension-less routes give "/index.html".
const AssetEntry* resolve_asset(AssetTable table, std::string_view path);

std::optional<std::string> brotli_decompress(std::string_view compressed);

std::string_view mime_type_for(std::string_view path);

// The Content-Security-Policy sent with the app's own pages: scripts, fonts and connections
// only from the app itself, images also from data: and blob: (never from another host), no
// inline script, no plug-ins, frames or forms. Styles may be inline: the page, its formula
// typesetter and its diagrams set style attributes and write <style> elements.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// What the page's scheme answers for host and path: the decompressed file, its type and the
// policy to send with it (a page's; empty for other files), or nullopt (not found) for another
// host, a missing file or a broken entry.
struct ServedAsset {
    std::string body;
    std::string_view mime;
    std::string_view content_security_policy;
};
std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view host, std::string_view path);

}  // namespace orvik::shell
