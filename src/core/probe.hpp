#pragma once
// "Probe until a deadline": one yes-or-no answer worked out on a detached thread and awaited
// at most until a deadline. An answer after the deadline, or none at all, counts as no; the
// thread may outlive the wait and then answers nobody. Probe threads run on a 2 MiB stack rather than
// the system default (the stack limit, commonly 8 MiB): a burst of probes holds dozens at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace orvik {

inline constexpr std::size_t kProbeStackBytes = 2 * 1024 * 1024;

class DeadlineProbe {
public:
    // Starts `work` at once; a thread the system refuses to start answers no.
    DeadlineProbe(std::function<bool()> work, Clock::time_point deadline);
    // Blocks until the answer or the deadline.
    bool answer() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

}  // namespace orvik
