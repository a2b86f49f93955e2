#pragma once
// The personal tokens the connections page keeps until an administrator approves a requested
// server: one entry of the system's secret store, "orvik.mcp.pending-personal-tokens", whose
// text the page reads and writes whole (a JSON object it reads tolerantly). Never a file, never
// the webview's storage, never a log line.
#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik::mcp {

inline constexpr std::string_view kPendingTokensEntry = "orvik.mcp.pending-personal-tokens";
inline constexpr std::string_view kPendingTokensLabel = "Orvik: personal MCP tokens awaiting approval";
// The page's store holds a handful of tokens; anything near this size is not one.
inline constexpr std::size_t kMaxPendingTokensBytes = std::size_t{1} << 20;

// The stored text, or null when there is none.
Result<Json> read_pending_tokens();
// Replaces the stored text with `value`.
Result<Json> write_pending_tokens(std::string_view value);

}  // namespace orvik::mcp
