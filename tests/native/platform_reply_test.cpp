// Answers to page messages: whatever thread answers one or lets the last copy of its answer go,
// what answers it in the toolkit (WebKit's reply) is used and released
// on the main thread only. The sinks here stand in for those objects and note the thread of
// every use.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/main_reply.hpp"

using orvik::platform::ReplyText;
using orvik::platform::gtk::main_thread_reply;
using orvik::platform::gtk::ReplySink;

namespace {

struct Seen {
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<int> off_main{0};  // uses of a sink on another thread
    std::atomic<int> released{0};
    std::mutex mutex;
    std::vector<std::string> answers;  // by sink: its answers, "-" for each unanswered()
};

class RecordingSink final : public ReplySink {
public:
    RecordingSink(Seen& seen, std::size_t slot) : seen_(seen), slot_(slot) { note(); }
    ~RecordingSink() override {
        note();
        ++seen_.released;
    }
    void answer(const std::string& text) override { record(text); }
    void unanswered() override { record("-"); }

private:
    void note() {
        if (std::this_thread::get_id() != seen_.main) ++seen_.off_main;
    }
    void record(const std::string& what) {
        note();
        std::lock_guard lock(seen_.mutex);
        seen_.answers[slot_] += what;
    }
    Seen& seen_;
    std::size_t slot_;
};

// The test's thread is the main thread: it holds the default main context, as the main loop
// does, and runs it until `done` holds.
class MainLoop {
public:
    MainLoop() { owned_ = g_main_context_acquire(g_main_context_default()); }
    ~MainLoop() {
        if (owned_) g_main_context_release(g_main_context_default());
    }
    bool owned() const { return owned_; }
    bool run_until(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    bool owned_ = false;
};

std::string answer_of(Seen& seen, std::size_t slot) {
    std::lock_guard lock(seen.mutex);
    return seen.answers[slot];
}

}  // namespace

TEST(MainThreadReply, SinksAreUsedAndReleasedOnTheMainThreadWhateverThreadAnswersOrLetsGo) {
    // How the workers treat the answers of one message; each case runs many messages at once.
    struct Case {
        const char* name;
        std::string expect;  // each sink's record
        std::function<void(ReplyText reply, Seen& seen, std::size_t slot)> worker;
    };
    const Case cases[] = {
        // A long command: its responder outlives the answer the main thread has already given.
        {"answered on a worker that lets go after the page has the answer", "ok",
         [](ReplyText reply, Seen& seen, std::size_t slot) {
             reply("ok");
             while (answer_of(seen, slot).empty()) std::this_thread::yield();
             reply = nullptr;
         }},
        {"answered on a worker that lets go at once", "ok", [](ReplyText reply, Seen&, std::size_t) { reply("ok"); }},
        {"answered twice: the first answer counts", "first",
         [](ReplyText reply, Seen&, std::size_t) {
             ReplyText copy = reply;
             reply("first");
             std::thread([copy = std::move(copy)] { copy("second"); }).join();
         }},
        {"never answered: the page is told", "-", [](ReplyText reply, Seen&, std::size_t) { reply = nullptr; }},
    };
    constexpr std::size_t kMessages = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop loop;
        ASSERT_TRUE(loop.owned());
        Seen seen;
        seen.answers.resize(kMessages);
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < kMessages; ++i) {
            ReplyText reply = main_thread_reply(std::make_unique<RecordingSink>(seen, i));
            workers.emplace_back(c.worker, std::move(reply), std::ref(seen), i);
        }
        EXPECT_TRUE(loop.run_until([&] { return seen.released == int(kMessages); }));
        for (auto& w : workers) w.join();
        EXPECT_EQ(seen.off_main, 0);
        for (std::size_t i = 0; i < kMessages; ++i) EXPECT_EQ(answer_of(seen, i), c.expect) << i;
    }
}

TEST(MainThreadReply, AnAnswerOnTheMainThreadIsGivenAtOnce) {
    MainLoop loop;
    ASSERT_TRUE(loop.owned());
    Seen seen;
    seen.answers.resize(1);
    ReplyText reply = main_thread_reply(std::make_unique<RecordingSink>(seen, 0));
    reply("now");
    EXPECT_EQ(answer_of(seen, 0), "now");
    EXPECT_EQ(seen.released, 1);
    reply("again");
    reply = nullptr;
    EXPECT_EQ(answer_of(seen, 0), "now");
    EXPECT_EQ(seen.off_main, 0);
}
