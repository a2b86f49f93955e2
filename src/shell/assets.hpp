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

// What the page's scheme answers for host and path: the decompressed file and its type, or
// nullopt (not found) for another host, a missing file or a broken entry.
struct ServedAsset {
    std::string body;
    std::string_view mime;
};
std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view host, std::string_view path);

}  // namespace orvik::shell
