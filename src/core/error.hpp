#pragma once
// The one error value of every command, and the Result alias used everywhere.
#include <expected>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/try.hpp"

namespace orvik {

struct CommandError {
    std::string code;
    std::string message;

    bool operator==(const CommandError&) const = default;
};

template <typename T>
using Result = std::expected<T, CommandError>;

inline std::unexpected<CommandError> fail(std::string code, std::string message) {
    return std::unexpected(CommandError{std::move(code), std::move(message)});
}

// {"code":…,"message":…} in that order.
inline Json to_json(const CommandError& e) {
    Json j = Json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    return j;
}

}  // namespace orvik
