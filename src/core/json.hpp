#pragma once
// JSON in and out. Out: nlohmann ordered_json, fields written in the order they are set.
// In: one strict reader for box replies and data files.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader takes; no real reply or file comes close.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text strictly: duplicate keys in any object are refused, nothing but
// whitespace may follow the value (a NUL byte included), invalid UTF-8 is refused, and
// nesting deeper than kMaxJsonDepth is refused. Numbers keep their lexical
// kind: "443" is an integer, "443.0" and "4.43e2" are floats (so record readers can refuse
// them where an integer is required). The error is a short description for messages.
std::expected<Json, std::string> parse_strict(std::string_view text);

// The JSON library's own strict reading, which parse_strict's faster reader of well-formed
// texts must agree with (and which gives every error): for tests.
std::expected<Json, std::string> parse_strict_by_library(std::string_view text);

// Compact serialisation (no spaces), as sent on the wire and stored in data files. A binary
// value (Json::binary: how a reply carries many bytes) is written as an array of its byte
// values, straight into the text of a size reckoned first: a byte costs its digits and a comma,
// never a node of a tree.
std::string dump_compact(const Json& j);
// The same, appended to `out`. `lossy` replaces ill-formed UTF-8 in texts (U+FFFD) where
// dump_compact throws.
void append_compact(std::string& out, const Json& j, bool lossy = false);

// Describes a JSON value the way type errors name it: `string "80"`, `floating point `1.5``,
// `integer `70000``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_unexpected(const Json& v);

}  // namespace orvik
