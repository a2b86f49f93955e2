#pragma once
// The one clock: a steady clock for time-outs and deadlines, and the wall clock in Unix seconds.
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvik {

using Clock = std::chrono::steady_clock;

// Whole seconds since 1970 by the wall clock; none when it reads before 1970.
inline std::optional<std::uint64_t> unix_seconds() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(secs);
}

}  // namespace orvik
