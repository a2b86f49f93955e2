#pragma once
// The chat half of the demo box: a few models, threads and their messages kept in memory per
// account, answers streamed at a reading pace (reasoning, a web search with its sources, a
// file read, Markdown with a table, code, a formula, citations and now and then a diagram or
// an exported file), titles for new threads, incognito and playground completions, and uploads
// kept in memory within a quota.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box_double/box_double.hpp"

namespace orvik::devbox {

struct ChatDemoOptions {
    // The account a request is signed in as; nullopt answers 401.
    std::function<std::optional<std::string>(const orvik::testing::RecordedRequest&)> user_of;
    // The account of a request to the completions endpoint, which also takes the API keys the
    // account issued; user_of when empty.
    std::function<std::optional<std::string>(const orvik::testing::RecordedRequest&)> api_user_of;
    // The wait between two pieces of an answer (0 for tests).
    std::chrono::milliseconds word_pace{90};
    std::uint64_t quota_bytes = std::uint64_t{50} << 20;
    std::uint64_t max_upload_bytes = std::uint64_t{10} << 20;
    // A new account starts with a few files of its own (the demo box; tests start empty).
    bool sample_files = false;
};

class ChatDemo {
public:
    explicit ChatDemo(ChatDemoOptions options);
    ~ChatDemo();
    // Adds the chat routes to `box`; several servers installed from one ChatDemo share its data.
    void install(orvik::testing::BoxDouble& box);

    struct State;  // what every server installed from it shares (its routes are handed it)

private:
    std::shared_ptr<State> state_;
};

// One line in orvik-devbox: the chat demo on every server of the demo box.
void install_chat_demo(std::vector<orvik::testing::BoxDouble*> boxes,
                       std::function<std::optional<std::string>(const orvik::testing::RecordedRequest&)> user_of,
                       std::function<std::optional<std::string>(const orvik::testing::RecordedRequest&)> api_user_of = {});

}  // namespace orvik::devbox
