// The playground stream end to end: orvik-dispatch, signed in, against the box double; every
// channel message compared byte for byte.
#include <chrono>
#include <regex>
#include <thread>

#include "chat_fixture.hpp"

using namespace std::chrono_literals;
using namespace chat_test;
using orvik::testing::sse_data;

namespace {

using Lines = std::vector<std::string>;
using PlaygroundScenario = ChatScenario;

// A lower-case version 4 UUID: the third group starts with the version digit 4 and the fourth with
// a variant digit from 8 to b.
const std::regex kStreamId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Here n is the least number of messages to wait for, not a cap. The quiet time afterwards lets
// surplus messages arrive, and all of them are returned, so a comparison also catches one message
// too many. If the wait runs out, the caller's comparison fails on what did arrive.
Lines settle(Dispatch& d, int id, std::size_t n, std::chrono::milliseconds quiet = 400ms) {
    d.wait_events(id, n, 5min);
    std::this_thread::sleep_for(quiet);
    return d.events(id);
}

// Returns the number of the call without waiting for its reply. The same number later picks out
// the call's channel messages.
int start(Dispatch& d, const Json& body) { return d.send_with_channel("playground_stream_start", {{"body", body}}); }

// Waits for the call to resolve. Its result is the id that chat_stream_stop takes, which is not
// the call number used for reading messages.
std::string stream_id(Dispatch& d, int call) { return resolved(d.wait(call)).get<std::string>(); }

}  // namespace

TEST_F(PlaygroundScenario, AScriptedStreamArrivesAsTheExactMessages) {
    // The script mixes what must be skipped with what must be read. The comment, the event and id
    // fields, the broken JSON and the empty data give no message. Data counts with no space or
    // several after the colon, and with CRLF line ends. The second [DONE] and the content behind
    // it must leave no trace.
    box.on("POST", "/v1/chat/completions",
           Reply::sse({{0ms, ": keep-alive\nevent: completion\nid: 1\n\n"},
                       {0ms, "data: {not json}\n\ndata: \n\n"},
                       {0ms, sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Let me think.","content":"Hel"}}]})")},
                       {0ms, "data:   " R"({"choices":[{"delta":{"content":"lo"}},{"delta":{"reasoning":"second choice"}}]})" "  \r\n\r\n"},
                       {0ms, sse_data(R"({"orvik_tool":{"event":"start","call_id":"t1","name":"web_search","detail":"orvik box"}})")},
                       {0ms, sse_data(R"({"orvik_tool":{"event":"end","call_id":"t1","duration_seconds":0.8,"sources":[{"url":"https://example.com","title":"Example"}],"blocked":false}})")},
                       {0ms, sse_data(R"({"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}],"usage":{"total_tokens":12}})")},
                       {0ms, "data:[DONE]\n\n"},
                       {0ms, sse_data("[DONE]")},
                       {0ms, sse_data(R"({"choices":[{"delta":{"content":"after the end"}}]})")}}));
    auto d = signed_in();
    int id = start(*d, Json{{"model", "orvik-small"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}});
    EXPECT_TRUE(std::regex_match(stream_id(*d, id), kStreamId));
    // One chunk can give several messages: the first gives reasoning and then content, the fourth
    // piece gives one message for each of its two choices. The tool's call_id arrives as
    // tool_call_id, while blocked and usage are not passed on. Keys are in alphabetical order
    // because the text is compared byte for byte.
    EXPECT_EQ(settle(*d, id, 8), (Lines{
        R"({"reasoning_content":"Let me think.","type":"reasoning"})",
        R"({"content":"Hel","type":"stream"})",
        R"({"content":"lo","type":"stream"})",
        R"({"reasoning_content":"second choice","type":"reasoning"})",
        R"({"detail":"orvik box","tool_call_id":"t1","tool_name":"web_search","type":"tool_start"})",
        R"({"duration_seconds":0.8,"sources":[{"title":"Example","url":"https://example.com"}],"tool_call_id":"t1","type":"tool_end"})",
        R"({"content":"!","type":"stream"})",
        R"({"type":"done"})",
    }));
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    // The names are compared as a list, so an added, missing or reordered header fails the test.
    std::vector<std::string> names;
    for (const auto& h : reqs[0].headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The body keeps the caller's key order, with stream added at the end.
    EXPECT_EQ(reqs[0].body, R"({"model":"orvik-small","messages":[{"role":"user","content":"Hi"}],"stream":true})");
}

TEST_F(PlaygroundScenario, OnlyAnObjectBodyIsMadeToStream) {
    box.on("POST", "/v1/chat/completions", Reply::sse({{0ms, sse_data("[DONE]")}}));
    auto d = signed_in();
    // In an object, stream becomes true whether it was absent, false or a string, and the other
    // keys stay. An array, string, null, number or boolean is sent on unchanged.
    struct Case {
        Json body;
        Json sent;
    } cases[] = {
        {Json{{"model", "m"}, {"messages", Json::array()}, {"stream", false}}, Json{{"model", "m"}, {"messages", Json::array()}, {"stream", true}}},
        {Json{{"model", "m"}}, Json{{"model", "m"}, {"stream", true}}},
        {Json{{"stream", "yes"}, {"temperature", 0.5}}, Json{{"stream", true}, {"temperature", 0.5}}},
        {Json::object(), Json{{"stream", true}}},
        {Json::array({Json{{"model", "m"}}}), Json::array({Json{{"model", "m"}}})},
        {Json("text"), Json("text")},
        {Json(nullptr), Json(nullptr)},
        {Json(42), Json(42)},
        {Json(false), Json(false)},
    };
    for (const auto& c : cases) {
        // Without this the count below would include the requests of earlier cases.
        box.clear_requests();
        int id = start(*d, c.body);
        EXPECT_EQ(settle(*d, id, 1, 50ms), (Lines{R"({"type":"done"})"})) << c.body;
        ASSERT_EQ(box.request_count(), 1u) << c.body;
        EXPECT_EQ(Json::parse(box.requests()[0].body), c.sent) << c.body;
    }
    // A missing body is rejected before any stream starts, unlike the null body above, which is
    // sent.
    EXPECT_EQ(rejected(d->call("playground_stream_start", {{"onEvent", true}})),
              Json("command playground_stream_start missing required key body"));
}

TEST_F(PlaygroundScenario, FailedRequestsGiveErrorMessages) {
    // The replies are used up in order, one for each request, so the three starts below must keep
    // this order.
    box.on_sequence("POST", "/v1/chat/completions",
                    {Reply::empty(500), Reply::text(599, "model overloaded"), Reply::json(400, R"({"error":"bad model"})")});
    auto d = signed_in();
    // The error text ends in the response body, so an empty body leaves nothing after the colon.
    EXPECT_EQ(settle(*d, start(*d, Json{{"model", "m"}}), 1, 100ms),
              (Lines{R"({"error":"HTTP 500 Internal Server Error: ","error_code":"upstream_error","type":"error"})"}));
    // 599 has no standard reason phrase, so a placeholder takes its place.
    EXPECT_EQ(settle(*d, start(*d, Json{{"model", "m"}}), 1, 100ms),
              (Lines{R"({"error":"HTTP 599 <unknown status code>: model overloaded","error_code":"upstream_error","type":"error"})"}));
    // A JSON error body is quoted as plain text, not unpacked.
    EXPECT_EQ(settle(*d, start(*d, Json{{"model", "m"}}), 1, 100ms),
              (Lines{R"({"error":"HTTP 400 Bad Request: {\"error\":\"bad model\"}","error_code":"upstream_error","type":"error"})"}));

    // With the box down there is no HTTP status, so the code is transport instead of
    // upstream_error. Only the two ends of the message are compared, as the reason between them
    // can vary.
    box.stop();
    Lines refused = settle(*d, start(*d, Json::object()), 1, 100ms);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with(R"({"error":"Request failed: )")) << refused[0];
    EXPECT_TRUE(refused[0].ends_with(R"(","error_code":"transport","type":"error"})")) << refused[0];
    // The box must be listening again, or the count of zero at the end would prove nothing.
    box.start();

    EXPECT_EQ(resolved(d->call("auth_logout")), nullptr);
    box.clear_requests();
    // Signed out, the call itself is rejected instead of resolving and reporting the error on its
    // channel.
    EXPECT_EQ(rejected(d->call("playground_stream_start", {{"body", Json::object()}, {"onEvent", true}})),
              auth_test::error_json("unauthorized", "Authentication required"));
    EXPECT_EQ(box.request_count(), 0u);
}

TEST_F(PlaygroundScenario, AStopGivesOneDoneAndLeavesOtherStreamsRunning) {
    // Two answers with a pause after their first piece; one is stopped in the pause.
    box.on("POST", "/v1/chat/completions",
           Reply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")},
                       {1000ms, sse_data(R"({"choices":[{"delta":{"content":"b"}}]})")},
                       {0ms, sse_data(R"({"choices":[{"delta":{"content":"c"}}]})")},
                       {0ms, sse_data("[DONE]")}}));
    auto d = signed_in();
    int first = start(*d, Json{{"model", "m"}});
    int second = start(*d, Json{{"model", "m"}});
    std::string first_id = stream_id(*d, first);
    // The stop below names its stream by this id alone, so the two must differ.
    ASSERT_NE(first_id, stream_id(*d, second));
    // Both streams must have delivered "a" before the stop, so that it falls into the 1000 ms
    // pause and the expected messages are fixed.
    ASSERT_TRUE(d->wait_events(first, 1, 1min));
    ASSERT_TRUE(d->wait_events(second, 1, 1min));
    EXPECT_EQ(resolved(d->call("chat_stream_stop", {{"streamId", first_id}})), nullptr);
    // Longer than the pause, so the second stream can finish and any late piece of the stopped one
    // would show.
    std::this_thread::sleep_for(1800ms);
    // A stopped stream ends with the same done as a finished one, not with an error.
    EXPECT_EQ(d->events(first), (Lines{R"({"content":"a","type":"stream"})", R"({"type":"done"})"}));
    EXPECT_EQ(d->events(second), (Lines{R"({"content":"a","type":"stream"})", R"({"content":"b","type":"stream"})",
                                        R"({"content":"c","type":"stream"})", R"({"type":"done"})"}));
    // Stopping an ended stream changes nothing.
    EXPECT_EQ(resolved(d->call("chat_stream_stop", {{"streamId", first_id}})), nullptr);
    std::this_thread::sleep_for(200ms);
    // Still "a" and one done: the repeated stop resolves but adds no second done.
    EXPECT_EQ(d->events(first).size(), 2u);
}

TEST_F(PlaygroundScenario, ABodyEndingWithoutDoneEndsWithAnError) {
    box.on("POST", "/v1/chat/completions", Reply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"partial"}}]})")}}));
    auto d = signed_in();
    // The piece already delivered stands, and an error takes the place of done. The 500 ms of
    // quiet would reveal a done sent after it.
    EXPECT_EQ(settle(*d, start(*d, Json{{"model", "m"}}), 2, 500ms),
              (Lines{R"({"content":"partial","type":"stream"})",
                     R"({"error":"The answer was cut off before it was complete. Please try again.","error_code":"broken","type":"error"})"}));
}
