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

// Compact serialisation (no spaces), as sent on the wire and stored in data files.
std::string dump_compact(const Json& j);

// Helpers for record readers. All of them take an object and a key.
// Integers are exact: a float value (1.0, 1e3) is refused, as is a value outside the range.
enum class Presence { Required, Optional };

struct FieldError {
    std::string text;  // e.g. "missing field `host`", "invalid type: string \"x\", expected u16"
};

// Text field: Required -> must be a string. Optional -> missing or null gives nullopt.
std::expected<std::optional<std::string>, FieldError> read_string(const Json& obj, std::string_view key,
                                                                  Presence presence);
std::expected<std::optional<std::uint64_t>, FieldError> read_uint(const Json& obj, std::string_view key,
                                                                  Presence presence,
                                                                  std::uint64_t max = UINT64_MAX,
                                                                  std::string_view type_name = "u64");
std::expected<std::optional<std::int64_t>, FieldError> read_int(const Json& obj, std::string_view key,
                                                                Presence presence);
std::expected<std::optional<bool>, FieldError> read_bool(const Json& obj, std::string_view key, Presence presence);

// Describes a JSON value the way type errors name it: `string "80"`, `floating point `1.5``,
// `integer `70000``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_unexpected(const Json& v);

}  // namespace orvik
