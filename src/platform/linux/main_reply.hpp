#pragma once
// The answer to one page message as the shell sees it (a ReplyText, called from any thread)
// over what answers it in the toolkit (a ReplySink: WebKit and JSC objects). The sink is made,
// used and released on the main thread only: a ReplyText and its copies hold no toolkit object,
// a worker that answers hands over the text, and whichever thread lets the last copy go, the
// sink goes on the main thread.
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace orvik::platform::gtk {

// Main thread only, from its making to its release.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void answer(const std::string& text) = 0;
    // Every copy of the ReplyText went without an answer.
    virtual void unanswered() = 0;
};

// Made on the main thread (the owner of the default main context). The first call answers;
// from the main thread at once, from another thread on a later turn of the main loop.
ReplyText main_thread_reply(std::unique_ptr<ReplySink> sink);

}  // namespace orvik::platform::gtk
