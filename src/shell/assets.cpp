/*
 * Answers requests for the page's files from a table of Brotli-compressed entries. A request goes
 * from serve_asset through a path lookup to decompression, and the type and policy then follow
 * from the path of the entry found. No state is kept between calls, and a failed lookup or decode
 * comes back as nullptr or nullopt.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/text.hpp"

namespace orvik::shell {

// Binary search, so the entries must be in ascending byte order of path; out of order, a file that
// is present can be missed. An empty table gives nullptr.
const AssetEntry* find_asset(AssetTable table, std::string_view path) {
    const AssetEntry* end = table.entries + table.count;
    const AssetEntry* it = std::lower_bound(table.entries, end, path,
                                            [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == end || it->path != path) return nullptr;
    return it;
}

const AssetEntry* resolve_asset(AssetTable table, std::string_view path) {
    if (path.empty() || path == "/") return find_asset(table, "/index.html");
    if (const AssetEntry* e = find_asset(table, path)) return e;
    // Client-side routes ("/chat", "/__e2e") load the page itself.
    std::string_view last = path.substr(path.rfind('/') + 1);
    // Only the last segment counts: "/v1.2/chat" gives the index page, while a missing "/app.js"
    // stays not found instead of being answered with HTML.
    if (last.find('.') == std::string_view::npos) return find_asset(table, "/index.html");
    return nullptr;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    std::array<uint8_t, 65536> buf;
    BrotliDecoderResult r;
    do {
        uint8_t* next_out = buf.data();
        size_t avail_out = buf.size();
        // All the input is handed over at once, so a request for more input means a cut-off
        // stream; it ends the loop and fails the success test below.
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},          {".js", "text/javascript"},     {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"},  {".map", "application/json"},
        {".woff2", "font/woff2"},        {".woff", "font/woff"},         {".ttf", "font/ttf"},
        {".otf", "font/otf"},            {".png", "image/png"},          {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
        {".webp", "image/webp"},         {".ico", "image/x-icon"},       {".txt", "text/plain"},
        {".wasm", "application/wasm"},   {".webmanifest", "application/manifest+json"},
    };
    std::size_t dot = path.rfind('.');
    // The dot must come after the last slash: "/a.b/c" has no extension and gets the fallback
    // type.
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        std::string ext = text::ascii_lower(path.substr(dot));
        for (const auto& [e, t] : kTypes)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view host, std::string_view path) {
    if (host != "localhost") return std::nullopt;
    const AssetEntry* entry = resolve_asset(table, path);
    if (!entry) return std::nullopt;
    auto body = brotli_decompress(entry->data);
    if (!body) return std::nullopt;
    // The type comes from the entry's path, not the requested one: "/chat" is served from
    // "/index.html" and so gets text/html and the page policy.
    std::string_view mime = mime_type_for(entry->path);
    return ServedAsset{std::move(*body), mime, mime == "text/html" ? kPageContentSecurityPolicy : std::string_view{}};
}

}  // namespace orvik::shell
