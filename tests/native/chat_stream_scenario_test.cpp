// Streams end to end: orvik-dispatch, signed in, against the box double; every channel message
// compared byte for byte.
#include <chrono>
#include <regex>
#include <thread>

#include "chat_fixture.hpp"

using namespace std::chrono_literals;
using namespace chat_test;
using orvik::testing::ClosedPort;
using orvik::testing::sse_data;
using orvik::testing::sse_event;

namespace {

using Lines = std::vector<std::string>;

// The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b.
const std::regex kStreamId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Waits until the call has n messages, then a little longer, and gives them all.
Lines settle(Dispatch& d, int id, std::size_t n, std::chrono::milliseconds quiet = 400ms) {
    // The result is not checked: if the messages do not come in time, the caller's comparison
    // fails and shows those that did.
    d.wait_events(id, n, 5min);
    // The pause is what catches a message too many. Without it, a test could read the list just
    // before an unwanted extra event arrives and still pass.
    std::this_thread::sleep_for(quiet);
    return d.events(id);
}

// Keeps the order and any repeats, so a comparison also notices a header that was added, doubled
// or moved.
std::vector<std::string> header_names(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.name);
    return out;
}

}  // namespace

// The event name decides the "type", even over a "type" inside the data, as the reasoning event
// shows. Names are trimmed, and a doubled "event: " or "data: " prefix is accepted. Dropped are
// events without a name or data, unknown names such as "progress" or "Stream", a name with no
// space after the colon, and data that is no object or repeats a key.
TEST_F(ChatScenario, AChatStreamArrivesAsTheExactEventSequence) {
    // Lines split across pieces, "\r\n" endings, comments and fields the rule ignores, events
    // it drops, and an event whose closing empty line never comes.
    const std::string body =
        ": keep-alive\nid: 7\nretry: 3000\n"
        "event: start\ndata: {\"message_id\":\"m1\"}\n\n"
        "event: stream\r\ndata: {\"message_id\":\"m1\",\"content\":\"Hel\"}\r\n\r\n"
        "event: reasoning\ndata: {\"type\":\"stream\",\"reasoning_content\":\"think\",\"message_id\":\"m1\"}\n\n"
        "data: {\"content\":\"nameless\"}\n\n"
        "event: start\n\n"
        "event: progress\ndata: {\"x\":1}\n\n"
        "event: stream\ndata: {\"content\":\"first\"}\ndata: {\"content\":\"second\",\"message_id\":\"m1\"}\n\n"
        "event: stream\ndata: [DONE]\n\n"
        "event:stream\ndata: {\"content\":\"no space\"}\n\n"
        "event: event: tool_start\n"
        "data: data: {\"tool_call_id\":\"c1\",\"tool_name\":\"search_web\",\"message_id\":\"m1\",\"content_offset\":3}\n\n"
        "event: tool_end\ndata: {\"tool_call_id\":\"c1\",\"duration_seconds\":0.25,"
        "\"sources\":[{\"url\":\"https://e.example\",\"title\":\"E\",\"index\":1}],\"message_id\":\"m1\"}\n\n"
        "event: stream\ndata: [1,2]\n\n"
        "event: Stream\ndata: {\"content\":\"case\"}\n\n"
        "event: stream\ndata: {\"a\":1,\"a\":2}\n\n"
        "event:  tool_blocked \ndata: {\"tool_name\":\"shell\",\"message_id\":\"m1\"}\n\n"
        "event: end\ndata: {\"message_id\":\"m1\"}\n\n"
        "event: done\ndata: {}\n\n"
        "event: stream\ndata: {\"content\":\"after done\",\"message_id\":\"m1\"}\n\n"
        "event: stream\ndata: {\"content\":\"unfinished\"}\n";
    // Pieces of 37 bytes pay no heed to line ends, so lines and even "\r\n" pairs may be split.
    // The reader has to join them before it looks for an event.
    std::vector<Chunk> pieces;
    for (std::size_t i = 0; i < body.size(); i += 37) pieces.push_back({0ms, body.substr(i, 37)});
    box.on("POST", "/v1/chat/threads/t1/messages", Reply::sse(pieces));
    auto d = signed_in();

    // The call gives two things under one id: its answer, which is the stream's id, and the
    // messages on its channel. They are read separately, with wait and with events.
    int id = d->send_with_channel("chat_stream_start", {{"threadId", "t1"}, {"content", "Hello"}});
    Json started = d->wait(id);
    ASSERT_TRUE(std::regex_match(resolved(started).get<std::string>(), kStreamId)) << started;
    // Keys are in alphabetical order, unlike the thread replies. Of two data lines in one event
    // the last counts, so "second" arrives and "first" does not. Events after "done" are still
    // passed on, while the last one is lost because no empty line closes it.
    EXPECT_EQ(settle(*d, id, 10), (Lines{
        R"({"message_id":"m1","type":"start"})",
        R"({"content":"Hel","message_id":"m1","type":"stream"})",
        R"({"message_id":"m1","reasoning_content":"think","type":"reasoning"})",
        R"({"content":"second","message_id":"m1","type":"stream"})",
        R"({"content_offset":3,"message_id":"m1","tool_call_id":"c1","tool_name":"search_web","type":"tool_start"})",
        R"({"duration_seconds":0.25,"message_id":"m1","sources":[{"index":1,"title":"E","url":"https://e.example"}],"tool_call_id":"c1","type":"tool_end"})",
        R"({"message_id":"m1","tool_name":"shell","type":"tool_blocked"})",
        R"({"message_id":"m1","type":"end"})",
        R"({"type":"done"})",
        R"({"content":"after done","message_id":"m1","type":"stream"})",
    }));

    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/threads/t1/messages");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
    // Looking at the value alone would not show a second Accept header added by the HTTP library.
    EXPECT_EQ(reqs[0].header_count("Accept"), 1u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The thread id is in the path and is not repeated in the body.
    EXPECT_EQ(reqs[0].body, R"({"content":"Hello"})");
}

TEST_F(ChatScenario, TheMessageBodyHoldsExactlyTheGivenOptions) {
    box.on("POST", "/v1/chat/threads/t1/messages", Reply::sse({{0ms, sse_event("done", "{}")}}));
    box.on("POST", "/v1/chat/threads/a%2Fb/messages", Reply::sse({{0ms, sse_event("done", "{}")}}));
    auto d = signed_in();
    // Every option is set, with enableSearch false, to show that false is sent and not treated as
    // absent. The names change from camel case to snake case on the way.
    Json all = {{"threadId", "t1"},        {"content", "Hi"},      {"enableSearch", false},
                {"enableReasoning", true}, {"modelId", "m-1"},     {"attachmentIds", Json::array({"u1", "u2"})},
                {"timeZone", "Europe/Oslo"}};
    // The counterpart: null options vanish from the body, but the empty list and the empty content
    // are values and are sent.
    Json empty_list = {{"threadId", "a/b"}, {"content", ""}, {"attachmentIds", Json::array()},
                       {"enableSearch", nullptr}, {"modelId", nullptr}};
    for (const Json& args : {all, empty_list}) EXPECT_TRUE(d->wait(d->send_with_channel("chat_stream_start", args)).contains("resolve"));
    // The start may be answered before its request reaches the box, so the resolved calls alone do
    // not mean that the log is complete.
    ASSERT_TRUE(box.wait_for_requests(2, 1min));
    auto reqs = box.requests();
    // The two streams run side by side and may arrive in either order. Sorting by target in
    // descending order puts "t1" before "a%2Fb", which fixes the indexes used below.
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.target > b.target; });
    EXPECT_EQ(reqs[0].body, R"({"attachment_ids":["u1","u2"],"content":"Hi","enable_reasoning":true,"enable_search":false,"model_id":"m-1","time_zone":"Europe/Oslo"})");
    EXPECT_EQ(reqs[1].target, "/v1/chat/threads/a%2Fb/messages");
    EXPECT_EQ(reqs[1].body, R"({"attachment_ids":[],"content":""})");

    // A thread id that would change the path is refused before anything is sent.
    Json dots = d->call("chat_stream_start", {{"threadId", ".."}, {"content", "x"}, {"onEvent", true}});
    EXPECT_EQ(rejected(dots)["code"], "bad_request") << dots;
    Json missing = d->call("chat_stream_start", {{"content", "x"}, {"onEvent", true}});
    EXPECT_EQ(rejected(missing), Json("command chat_stream_start missing required key threadId"));
    EXPECT_EQ(box.request_count(), 2u);
}

// The stop falls into the box's pause of 1200 ms. The late piece then wakes the reader, which must
// not pass it on. The chat page gets one "done", and the one the box sends afterwards must not add
// a second.
TEST_F(ChatScenario, AStopMidAnswerGivesOneDoneForChatAndNothingForIncognito) {
    // After two events the box pauses; the stop is noticed at the next line.
    box.on("POST", "/v1/chat/threads/t1/messages",
           Reply::sse({{0ms, sse_event("start", R"({"message_id":"m1"})")},
                       {0ms, sse_event("stream", R"({"content":"a","message_id":"m1"})")},
                       {1200ms, sse_event("stream", R"({"content":"late","message_id":"m1"})")},
                       {0ms, sse_event("done", "{}")}}));
    box.on("POST", "/v1/chat/completions",
           Reply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")},
                       {1200ms, sse_data(R"({"choices":[{"delta":{"content":"late"}}]})")},
                       {0ms, sse_data("[DONE]")}}));
    auto d = signed_in();
    int chat = d->send_with_channel("chat_stream_start", {{"threadId", "t1"}, {"content", "x"}});
    int incognito = d->send_with_channel(
        "incognito_stream_start", {{"messages", Json::array({Json{{"role", "user"}, {"content", "x"}}})}});
    // Waiting for the events sent before the pause makes sure that the stop meets a running
    // stream, not one that has yet to begin.
    ASSERT_TRUE(d->wait_events(chat, 2, 1min));
    ASSERT_TRUE(d->wait_events(incognito, 1, 1min));
    for (int id : {chat, incognito}) {
        Json stop = d->call("chat_stream_stop", {{"streamId", resolved(d->wait(id)).get<std::string>()}});
        // The whole reply is compared, its id taken from the reply itself, so an extra member
        // beside the null would be noticed.
        EXPECT_EQ(stop.dump(), R"({"id":)" + std::to_string(stop["id"].get<int>()) + R"(,"resolve":null})");
    }
    // Longer than the pause of 1200 ms, so the late pieces have been sent by the time the events
    // are read.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(d->events(chat), (Lines{R"({"message_id":"m1","type":"start"})",
                                      R"({"content":"a","message_id":"m1","type":"stream"})", R"({"type":"done"})"}));
    EXPECT_EQ(d->events(incognito), (Lines{R"({"content":"a","type":"stream"})"}));

    // Stopping an id that is not running, twice, answers null both times.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(resolved(d->call("chat_stream_stop", {{"streamId", "nope"}})), nullptr);
}

// A stop noticed when the body ends with no further line is still a stop: "done" for chat and
// playground, nothing for incognito, never the error of an answer cut short.
TEST_F(ChatScenario, AStopEndsEveryStreamAsAStopWhenTheBodyThenEndsWithNoLine) {
    // With hold the body stays open after its first event and sends no further line until it is
    // released, so no line can make the reader notice the stop.
    box.on("POST", "/v1/chat/threads/t1/messages",
           Reply::sse({{0ms, sse_event("start", R"({"message_id":"m1"})")}}, StreamEnd::hold));
    box.on("POST", "/v1/chat/completions",
           Reply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")}}, StreamEnd::hold));
    auto d = signed_in();
    const Json user = Json::array({Json{{"role", "user"}, {"content", "x"}}});
    int chat = d->send_with_channel("chat_stream_start", {{"threadId", "t1"}, {"content", "x"}});
    int incognito = d->send_with_channel("incognito_stream_start", {{"messages", user}});
    int playground = d->send_with_channel("playground_stream_start", {{"body", Json{{"model", "m"}}}});
    for (int id : {chat, incognito, playground}) {
        // Each stream must have delivered something before it is stopped, or the expected lists
        // below would lack their first entry.
        ASSERT_TRUE(d->wait_events(id, 1, 1min));
        EXPECT_EQ(resolved(d->call("chat_stream_stop", {{"streamId", resolved(d->wait(id)).get<std::string>()}})), nullptr);
    }
    // All three bodies must have reached their hold before the release, which is meant to end them
    // together.
    ASSERT_TRUE(box.wait_for_held(3, 1min));
    box.release_held();  // each body ends properly, with no line after the stop
    // No extra pause is needed where "done" is the message awaited. For incognito nothing more
    // should come, so that check keeps 400 ms in which a wrong "done" could show itself.
    EXPECT_EQ(settle(*d, chat, 2, 0ms), (Lines{R"({"message_id":"m1","type":"start"})", R"({"type":"done"})"}));
    // Playground and incognito read the same reply from the same route; the difference in their
    // endings comes from the command that was started.
    EXPECT_EQ(settle(*d, playground, 2, 0ms), (Lines{R"({"content":"a","type":"stream"})", R"({"type":"done"})"}));
    EXPECT_EQ(settle(*d, incognito, 1, 400ms), (Lines{R"({"content":"a","type":"stream"})"}));
}

// The error text is built as "HTTP", the status, its reason phrase, a colon and the body. The
// parts stay in place when there is nothing to fill them: an empty body leaves ": " at the end,
// and 599 has no known phrase and says so.
TEST_F(ChatScenario, FailedRequestsGiveTheExactErrorEvents) {
    box.on("POST", "/v1/chat/threads/busy/messages", Reply::text(503, "busy"));
    box.on("POST", "/v1/chat/threads/empty/messages", Reply::empty(500));
    // The byte FF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD in the expected
    // text.
    box.on("POST", "/v1/chat/threads/odd/messages", Reply::text(599, "odd \xff"));
    box.on("POST", "/v1/chat/threads/gone/messages", Reply::json(404, R"({"error":"thread not found"})"));
    box.on("POST", "/v1/chat/threads/proxy/messages",
           Reply::text(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"));
    auto d = signed_in();
    // The failure is looked for on the channel, not in the answer to the start. The pause after
    // the first message shows that no "done" follows the error.
    auto first_event = [&](const std::string& thread) {
        int id = d->send_with_channel("chat_stream_start", {{"threadId", thread}, {"content", "x"}});
        return settle(*d, id, 1, 200ms);
    };
    EXPECT_EQ(first_event("busy"), (Lines{R"({"error":"HTTP 503 Service Unavailable: busy","error_code":"upstream_error","type":"error"})"}));
    EXPECT_EQ(first_event("empty"), (Lines{R"({"error":"HTTP 500 Internal Server Error: ","error_code":"upstream_error","type":"error"})"}));
    EXPECT_EQ(first_event("odd"), (Lines{R"({"error":"HTTP 599 <unknown status code>: odd )"
                                         "\xef\xbf\xbd"
                                         R"(","error_code":"upstream_error","type":"error"})"}));
    // A proxy's error page is not quoted.
    EXPECT_EQ(first_event("proxy"), (Lines{R"({"error":"HTTP 502 Bad Gateway: ","error_code":"upstream_error","type":"error"})"}));
    // A JSON body is quoted as plain text with its quotes escaped, not unpacked. The code is
    // "upstream_error" even for a 404, where an ordinary command answers "not_found".
    EXPECT_EQ(first_event("gone"), (Lines{R"({"error":"HTTP 404 Not Found: {\"error\":\"thread not found\"}","error_code":"upstream_error","type":"error"})"}));

    // Nothing listens at the port any more.
    box.stop();
    int id = d->send_with_channel("incognito_stream_start", {{"messages", Json::array()}});
    Lines refused = settle(*d, id, 1, 200ms);
    ASSERT_EQ(refused.size(), 1u);
    const std::string port = std::to_string(box.port());
    // A pattern, because the elapsed time varies and libcurl words the last part in two ways,
    // depending on its version. The code is "transport" here since no connection was made.
    EXPECT_TRUE(std::regex_match(refused[0], std::regex(R"(\{"error":"Request failed: Failed to connect to 127\.0\.0\.1 port )" + port +
                                                      R"( after [0-9]+ ms: (Couldn't|Could not) connect to server","error_code":"transport","type":"error"\})")))
        << refused[0];
    // Started again before the signed-out check, because a box that is down would record no
    // requests in any case.
    box.start();

    // Signed out: the start is refused and nothing is sent.
    EXPECT_EQ(resolved(d->call("auth_logout")), nullptr);
    box.clear_requests();
    Json out = d->call("chat_stream_start", {{"threadId", "t1"}, {"content", "x"}, {"onEvent", true}});
    EXPECT_EQ(rejected(out), error_json("unauthorized", "Authentication required"));
    EXPECT_EQ(box.request_count(), 0u);
}

// A body that breaks before the answer is complete ends every kind of stream with an "error"
// saying why, so the page never keeps an answer streaming for ever. The box was reached: the
// error is "broken" with a sentence for the user, never the "transport" failure the page reads as
// a box out of reach. The box's silence is driven past a short limit the test build takes.
TEST_F(ChatScenario, ABrokenBodyEndsEveryStreamWithItsReason) {
    // Shared by two forms: a connection cut in the middle and a body that ends properly but too
    // early read the same to the user.
    const std::string cut = "The answer was cut off before it was complete. Please try again.";
    // Each form is a way for the body to fail after a good first piece. In the first, C3 opens a
    // two-byte character and 28 cannot continue it. In the second, 4 << 20 is 4194304 letters, and
    // the "data: " in front takes the line over 4 MiB before its end is reached.
    struct Form {
        const char* what;
        std::vector<Chunk> rest;  // after the answer's first piece
        StreamEnd end;
        std::string sentence;
        // Off by default, so the rows that fail at once keep the normal limit and cannot be
        // mistaken for a silence.
        bool short_idle = false;
    } forms[] = {
        {"a line that is not UTF-8", {{0ms, "data: \xc3\x28\n\n"}}, StreamEnd::close,
         "The answer was cut off: the box sent text that is not valid UTF-8. Please try again."},
        {"a line over the limit", {{0ms, "data: " + std::string(std::size_t{4} << 20, 'x') + "\n"}}, StreamEnd::close,
         "The answer was cut off: the box sent a line longer than 4 MiB. Please try again."},
        {"a body cut mid-answer", {}, StreamEnd::cut, cut},
        {"a body that ends before the answer does", {}, StreamEnd::close, cut},
        {"a 200 followed by silence", {}, StreamEnd::hold,
         "The answer was cut off: the box sent nothing more for 300 ms. Please try again.", true},
    };
    const Json user = Json::array({Json{{"role", "user"}, {"content", "x"}}});
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        // The two routes speak different formats, so the first piece differs, but the failing rest
        // is the same for both.
        std::vector<Chunk> chat{{0ms, sse_event("start", R"({"message_id":"m1"})")}};
        std::vector<Chunk> completion{{0ms, sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")}};
        for (const auto& c : f.rest) {
            chat.push_back(c);
            completion.push_back(c);
        }
        box.on("POST", "/v1/chat/threads/t1/messages", Reply::sse(chat, f.end));
        box.on("POST", "/v1/chat/completions", Reply::sse(completion, f.end));
        std::map<std::string, std::string> more;
        // Must be set before signed_in, which takes the settings. Each form gets its own
        // dispatcher, so the short limit does not carry over to another row.
        if (f.short_idle) more["ORVIK_TEST_STREAM_IDLE_MS"] = "300";
        auto d = signed_in(more);
        const std::pair<int, std::string> streams[] = {
            {d->send_with_channel("chat_stream_start", {{"threadId", "t1"}, {"content", "x"}}), R"({"message_id":"m1","type":"start"})"},
            {d->send_with_channel("incognito_stream_start", {{"messages", user}}), R"({"content":"a","type":"stream"})"},
            {d->send_with_channel("playground_stream_start", {{"body", Json{{"model", "m"}}}}), R"({"content":"a","type":"stream"})"},
        };
        // The sentence differs by form, but the code is "broken" in all of them.
        const std::string error = Json{{"error", f.sentence}, {"error_code", "broken"}, {"type", "error"}}.dump();
        // Exactly two messages: what had arrived before the break is kept, and the error takes the
        // place of "done" and is not followed by one.
        for (const auto& [id, first] : streams) EXPECT_EQ(settle(*d, id, 2, 200ms), (Lines{first, error}));
        // The silent form leaves its bodies held by the box; they are let go before the next
        // replies are registered.
        box.release_held();
    }
}

// A box that takes the request and closes the connection without a reply was reached all the
// same: the stream says so, not that the box is out of reach.
TEST_F(ChatScenario, ARequestTheBoxClosedWithoutAReplyIsNotCalledUnreachable) {
    // The request is taken and no status line comes back, so there is no HTTP code to report. The
    // error is then the first and only message of the stream.
    box.on("POST", "/v1/chat/threads/t1/messages", Reply::close_without_reply());
    auto d = signed_in();
    int id = d->send_with_channel("chat_stream_start", {{"threadId", "t1"}, {"content", "x"}});
    EXPECT_EQ(settle(*d, id, 1, 200ms),
              (Lines{R"({"error":"The box closed the connection without answering. Please try again.","error_code":"broken","type":"error"})"}));
}

// Once the box has closed the answer ("done", or its own "error"), a body that breaks after it
// adds nothing.
TEST_F(ChatScenario, ABreakAfterTheAnswerIsCompleteStaysQuiet) {
    // The byte FF after "done" is the kind of fault that gives a "broken" error while an answer is
    // still open, as in the test of broken bodies.
    box.on("POST", "/v1/chat/threads/done/messages",
           Reply::sse({{0ms, sse_event("start", R"({"message_id":"m1"})")}, {0ms, sse_event("done", "{}")},
                       {0ms, "data: \xff\n\n"}}));
    // The box's own error closes the answer as "done" would. It goes through with its own text and
    // code, and the cut that follows must not add a second error.
    box.on("POST", "/v1/chat/threads/failed/messages",
           Reply::sse({{0ms, sse_event("error", R"({"error":"model crashed","error_code":"model_error"})")}},
                      StreamEnd::cut));
    auto d = signed_in();
    int done = d->send_with_channel("chat_stream_start", {{"threadId", "done"}, {"content", "x"}});
    int failed = d->send_with_channel("chat_stream_start", {{"threadId", "failed"}, {"content", "x"}});
    // The pause after the expected count is what gives a wrong second ending time to arrive.
    EXPECT_EQ(settle(*d, done, 2, 400ms), (Lines{R"({"message_id":"m1","type":"start"})", R"({"type":"done"})"}));
    EXPECT_EQ(settle(*d, failed, 1, 300ms),
              (Lines{R"({"error":"model crashed","error_code":"model_error","type":"error"})"}));
}

// Each data line is read by itself here, and event names play no part. A delta gives up to two
// messages, reasoning before content, and several choices are passed on in turn. An empty
// "reasoning_content" still hides "reasoning", so "no" is not shown. A line with "orvik_tool" is
// read for the tool alone, so the content beside "progress" is lost.
TEST_F(ChatScenario, AnIncognitoStreamSendsItsHeadersAndBodyAndEndsAtDone) {
    box.on("POST", "/v1/chat/completions",
           Reply::sse({{0ms, "event: ignored\n: comment\n\n"},
                       {0ms, sse_data(R"({"choices":[{"delta":{"reasoning":"r","content":"x"}}]})")},
                       {0ms, sse_data(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"no","content":"y"}},{"delta":{"content":"z"}}]})")},
                       {0ms, "data: not json\n\ndata:[DONE]\n\n"},
                       {0ms, sse_data(R"({"orvik_tool":{"event":"start","call_id":"c1","name":"search_web","detail":"q","extra":1}})")},
                       {0ms, sse_data(R"({"orvik_tool":{"event":"end","call_id":"c1","duration_seconds":1.5,"blocked":true,"sources":[{"url":"u","title":"t","index":1}]}})")},
                       {0ms, sse_data(R"({"orvik_tool":{"event":"progress"},"choices":[{"delta":{"content":"x"}}]})")},
                       {0ms, "data:   [DONE]  \r\n"},
                       {0ms, sse_data(R"({"choices":[{"delta":{"content":"after"}}]})")}}));
    auto d = signed_in();
    // The first message has a member that is not part of a chat message; the body checked below
    // holds just "role" and "content".
    Json messages = Json::array({Json{{"role", "user"}, {"content", "Hi"}, {"extra", 1}},
                                 Json{{"role", "assistant"}, {"content", "Hello"}}});
    int id = d->send_with_channel("incognito_stream_start", {{"messages", messages}, {"modelId", "m-1"}, {"enableSearch", true}});
    // Seven messages come from nine pieces. "data:[DONE]" without the space does not end the
    // stream, but the padded "[DONE]" before "\r\n" does, so "after" is not shown. The tool's
    // "call_id" and "name" are renamed, and its "extra" and "blocked" are dropped.
    EXPECT_EQ(settle(*d, id, 7), (Lines{
        R"({"reasoning_content":"r","type":"reasoning"})",
        R"({"content":"x","type":"stream"})",
        R"({"content":"y","type":"stream"})",
        R"({"content":"z","type":"stream"})",
        R"({"detail":"q","tool_call_id":"c1","tool_name":"search_web","type":"tool_start"})",
        R"({"duration_seconds":1.5,"sources":[{"index":1,"title":"t","url":"u"}],"tool_call_id":"c1","type":"tool_end"})",
        R"({"type":"done"})",
    }));
    // The same reply again with the options off: a null model leaves "model" out of the body, and
    // a false search leaves its header out rather than sending it as "0".
    int plain = d->send_with_channel("incognito_stream_start",
                                     {{"messages", Json::array()}, {"modelId", nullptr}, {"enableSearch", false}});
    // The messages are not compared a second time. The wait makes sure that this request has
    // reached the box before the log is read.
    settle(*d, plain, 7);

    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    // The full list in order, so a header the HTTP library adds by itself, such as a user agent,
    // would fail the test.
    EXPECT_EQ(header_names(reqs[0]), (std::vector<std::string>{"Host", "Authorization", "Accept", "X-Orvik-Incognito",
                                                               "X-Orvik-Search", "Content-Type", "Content-Length"}));
    EXPECT_EQ(reqs[0].header("X-Orvik-Incognito"), "1");
    EXPECT_EQ(reqs[0].header("X-Orvik-Search"), "1");
    // "stream" is added by the command and is not an argument. The keys are in alphabetical order
    // inside each message too.
    EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"Hi","role":"user"},{"content":"Hello","role":"assistant"}],"model":"m-1","stream":true})");
    EXPECT_EQ(reqs[1].header("X-Orvik-Incognito"), "1");
    EXPECT_EQ(reqs[1].header_count("X-Orvik-Search"), 0u);
    EXPECT_EQ(reqs[1].body, R"({"messages":[],"stream":true})");

    // The messages are checked as arguments, so a missing "content" rejects the start itself and
    // no stream is opened.
    Json no_content = d->call("incognito_stream_start",
                              {{"messages", Json::array({Json{{"role", "user"}}})}, {"onEvent", true}});
    EXPECT_EQ(rejected(no_content),
              Json("invalid args `messages` for command `incognito_stream_start`: missing field `content`"));
}

// Real time: an answer of forty seconds with lines five seconds apart arrives whole, while a
// box silent for twenty seconds ends its stream with an error (the limit is fifteen).
TEST_F(ChatScenario, ALongAnswerLivesWhileALongSilenceEndsTheStreamWithAnError) {
    // Ten messages in all: the start, eight pieces five seconds apart and "done". The answer lasts
    // far longer than the limit, but no single gap comes near it, so the test fails if the limit
    // is applied to the whole answer.
    std::vector<Chunk> slow{{0ms, sse_event("start", R"({"message_id":"m1"})")}};
    for (int i = 1; i <= 8; ++i)
        slow.push_back({5000ms, sse_event("stream", R"({"content":")" + std::to_string(i) + R"(","message_id":"m1"})")});
    slow.push_back({0ms, sse_event("done", "{}")});
    box.on("POST", "/v1/chat/threads/slow/messages", Reply::sse(slow));
    // The gap of 20 seconds is over the limit, so the late piece and the "done" after it must not
    // reach the page.
    box.on("POST", "/v1/chat/threads/silent/messages",
           Reply::sse({{0ms, sse_event("start", R"({"message_id":"m2"})")},
                       {20000ms, sse_event("stream", R"({"content":"too late","message_id":"m2"})")},
                       {0ms, sse_event("done", "{}")}}));
    // No setting is passed, unlike in the test with the 300 ms limit, so the built-in limit is the
    // one measured.
    auto d = signed_in();
    int slow_id = d->send_with_channel("chat_stream_start", {{"threadId", "slow"}, {"content", "x"}});
    int silent_id = d->send_with_channel("chat_stream_start", {{"threadId", "silent"}, {"content", "x"}});
    // The slow stream takes about 40 seconds and may use up to 60. By then the silent one, started
    // right after it, has long passed its 15 seconds, so its messages can be read without another
    // wait.
    ASSERT_TRUE(d->wait_events(slow_id, 10, 60s));
    Lines got = d->events(slow_id);
    EXPECT_EQ(got.front(), R"({"message_id":"m1","type":"start"})");
    // The start is at index 0, so the piece numbered 8 is at index 8. The assertion above
    // guarantees that it exists.
    EXPECT_EQ(got[8], R"({"content":"8","message_id":"m1","type":"stream"})");
    EXPECT_EQ(got.back(), R"({"type":"done"})");
    EXPECT_EQ(d->events(silent_id),
              (Lines{R"({"message_id":"m2","type":"start"})",
                     R"({"error":"The answer was cut off: the box sent nothing more for 15 seconds. Please try again.","error_code":"broken","type":"error"})"}));
}
