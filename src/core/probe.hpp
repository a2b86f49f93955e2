#pragma once
// "Probe until a deadline": one yes-or-no answer worked out on a detached thread and awaited
// at most until a deadline. An answer after the deadline, or none at all, counts as no; the
// thread may outlive the wait and then answers nobody.
#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace orvik {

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
