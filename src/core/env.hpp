#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvik::env {

// The variable's value, nullopt when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);


}  // namespace orvik::env
