#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvik::env {

// The variable's value, nullopt when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);

std::string trim(std::string_view s);  // ASCII whitespace both sides

}  // namespace orvik::env
