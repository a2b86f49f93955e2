#include "platform/linux/main_reply.hpp"

#include <glib.h>

#include <atomic>
#include <functional>
#include <utility>

namespace orvik::platform::gtk {
namespace {

// Runs `job` on the main thread: at once when this is it, otherwise from an idle source of the
// default main context. Never on the calling thread when that is another one (which
// g_main_context_invoke would do whenever the main loop happens not to hold the context).
void on_main(std::function<void()> job) {
    if (g_main_context_is_owner(g_main_context_default())) return job();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the copies of one ReplyText share: the sink by address only, never touched here.
struct Handle {
    explicit Handle(ReplySink* s) : sink(s) {}
    Handle(const Handle&) = delete;
    ~Handle() {
        if (answered.exchange(true)) return;
        ReplySink* s = sink;
        on_main([s] {
            s->unanswered();
            delete s;
        });
    }
    ReplySink* const sink;
    std::atomic<bool> answered{false};
};

}  // namespace

ReplyText main_thread_reply(std::unique_ptr<ReplySink> sink) {
    auto handle = std::make_shared<Handle>(sink.release());
    return [handle](std::string text) {
        if (handle->answered.exchange(true)) return;
        ReplySink* s = handle->sink;
        on_main([s, text = std::move(text)] {
            s->answer(text);
            delete s;
        });
    };
}

}  // namespace orvik::platform::gtk
