/*
 * Hands out environment values as checked copies, so callers keep no pointer into the environment.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace orvik::env {

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace orvik::env
