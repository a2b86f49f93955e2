// Playground answers through the command as the app runs it, on the shell's channels: every
// channel is let go after its stream's last message, so a thousand answers leave none open.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "box_double/box_double.hpp"
#include "box_transport/signed.hpp"
#include "chat/registry.hpp"
#include "lib/dispatch.hpp"
#include "platform/headless/headless.hpp"
#include "account_transport/playground.hpp"
#include "shell/delivery.hpp"
#include "runtime/state.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using namespace orvik;
using orvik::testing::BoxDouble;
using orvik::testing::RecordedRequest;
using orvik::testing::sse_data;
using BoxReply = orvik::testing::Reply;

TEST(PlaygroundChannels, AThousandAnswersLeaveNoChannelOpen) {
    BoxDouble box;
    // An answer that ends with "done", or (asked with "fail") a refusal whose error event ends it.
    box.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
        if (r.body.find("fail") != std::string::npos) return BoxReply::text(503, "busy");
        return BoxReply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"hi"}}]})")}, {0ms, sse_data("[DONE]")}});
    });
    orvik::testing::PrivateDir data("orvik-playground-channels");
    ::setenv("ORVIK_DATA_DIR", data.path().c_str(), 1);
    ::setenv("ORVIK_BOX_URL", box.base_url().c_str(), 1);

    runtime::StateRegistry state;
    state.manage<box::AccessTokens>(
        std::make_shared<box::AccessTokens>(box::AccessTokens{[] { return std::optional<std::string>("A1"); }}));
    auto streams = std::make_shared<StreamRegistry>();
    state.manage<StreamRegistry>(streams);
    platform::HeadlessServices platform;
    Dispatcher dispatcher(Context{state, platform});
    register_playground_commands(dispatcher);
    auto hub = shell::DeliveryHub::create([] {});  // this thread takes the batches

    std::map<std::uint64_t, std::vector<std::string>> got;  // per channel: message types, then "end"
    auto take = [&] {
        while (auto batch = hub->take_batch()) {
            for (const auto& item : Json::parse(*batch)) {
                auto& seen = got[item["c"].get<std::uint64_t>()];
                seen.push_back(item.contains("end") ? "end" : item["m"]["type"].get<std::string>());
            }
        }
    };

    constexpr std::uint64_t kSends = 1000, kWave = 50;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t answered = 0, resolved = 0;
    for (std::uint64_t first = 1; first <= kSends; first += kWave) {
        for (std::uint64_t id = first; id < first + kWave; ++id) {
            Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", id % 2 ? "hi" : "fail"}}})}};
            Call call{"playground_stream_start", Json{{"body", body}}, hub->open_channel(id), [&](Reply reply) {
                          std::lock_guard lock(mu);
                          ++answered;
                          resolved += reply.ok;
                          cv.notify_all();
                      }};
            ASSERT_TRUE(dispatcher.dispatch_command(std::move(call)));
        }
        // The wave's streams have ended once every call is answered and the registry is empty
        // (a stream leaves it after its channel is let go). The limit only keeps a hang short.
        std::unique_lock lock(mu);
        bool done = false;
        for (int i = 0; i < 6000 && !done; ++i) {
            cv.wait_for(lock, 10ms);
            done = answered == first + kWave - 1 && streams->size() == 0;
            lock.unlock();
            take();
            lock.lock();
        }
        ASSERT_TRUE(done) << "wave from " << first << ": " << answered << " answered, " << streams->size() << " streaming";
    }
    take();
    EXPECT_EQ(resolved, kSends);
    EXPECT_EQ(hub->open_channels(), 0u);
    ASSERT_EQ(got.size(), kSends);
    for (const auto& [id, seen] : got) {
        const std::vector<std::string> want =
            id % 2 ? std::vector<std::string>{"stream", "done", "end"} : std::vector<std::string>{"error", "end"};
        EXPECT_EQ(seen, want) << "channel " << id;
    }
}
