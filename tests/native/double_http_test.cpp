// The box double over plain HTTP: what it records and how scripted replies reach a client.
#include <gtest/gtest.h>

#include <thread>

#include "box_double/box_double.hpp"
#include "double_client.hpp"

using namespace std::chrono_literals;
using namespace orvik::testing;
using double_test::Call;
using double_test::get;
using double_test::perform;
using double_test::raw_exchange;

// Drives a scripted HTTP server double with real clients and checks both ends of each exchange:
// what the client got back and what the double recorded. Each test builds its own BoxDouble,
// scripts replies by method and path, sends requests through libcurl helpers or as raw bytes, then
// reads the recorded requests and counters. The double reads on a thread of its own, so a test
// whose client gives up early, or calls from another thread, waits for the record before reading
// it. Timing checks are lower bounds set a little under the scripted delay, so a slow machine does
// not break them.
TEST(BoxDoubleHttp, RecordsRawTargetHeadersInOrderAndBody) {
    BoxDouble box;
    // The route is given in its percent-encoded form. The request below carries the same %2F plus
    // a query and still gets 201, so the path is neither decoded nor joined with the query when
    // matched.
    box.on("POST", "/v1/skills/a%2Fb", Reply::json(201, R"({"ok":true})"));
    Call c;
    c.method = "POST";
    c.url = box.base_url() + "/v1/skills/a%2Fb?q=a+b&e=%C3%A9&flag";
    // A name with nothing after the colon tells libcurl to leave out a header it would otherwise
    // add. The blanks around "two" are there to be trimmed in the check of X-LOWER.
    c.headers = {"X-First: 1", "x-lower:  two  ", "Content-Type: application/json", "Accept:"};
    c.body = R"({"b":1,"a":"x y"})";
    auto r = perform(c);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"ok":true})");

    // Fatal, because the next line indexes the first record and must not run on an empty list.
    ASSERT_EQ(box.request_count(), 1u);
    auto req = box.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/skills/a%2Fb?q=a+b&e=%C3%A9&flag");
    EXPECT_EQ(req.path(), "/v1/skills/a%2Fb");
    EXPECT_EQ(req.query(), "q=a+b&e=%C3%A9&flag");
    EXPECT_EQ(req.body, R"({"b":1,"a":"x y"})");
    EXPECT_FALSE(req.tls);
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("X-LOWER"), "two");
    EXPECT_EQ(req.header_count("Accept"), 0u);  // removed by the client: not invented

    // Names exactly as sent, in the order sent.
    std::vector<std::string> names;
    for (const auto& h : req.headers) names.push_back(h.name);
    // Iterators into one vector compare by position, so "less than" below means "sent earlier". A
    // missing name gives end(), hence the fatal checks before comparing. Only relative order is
    // tested, since curl adds headers of its own.
    auto first = std::find(names.begin(), names.end(), "X-First");
    auto lower = std::find(names.begin(), names.end(), "x-lower");
    auto type = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_NE(first, names.end());
    ASSERT_NE(lower, names.end());
    ASSERT_NE(type, names.end());
    EXPECT_LT(first, lower);
    EXPECT_LT(lower, type);
}

TEST(BoxDoubleHttp, RawRequestChunkedBodyAndExactReplyBytes) {
    BoxDouble box;
    box.on("PUT", "/v1/x", [](const RecordedRequest& r) { return Reply::text(200, "got " + r.body, "text/plain"); });
    // The chunks decode as 3 bytes "abc" (the extension after the semicolon is ignored), 2 bytes
    // "de", then size 0 and a trailer, which makes the body "abcde". Written as raw bytes so that
    // no client library tidies the header names or the framing.
    std::string reply = raw_exchange(box.port(),
                                     "PUT /v1/x?a=%2f HTTP/1.1\r\nHost: h\r\nx-Dup: 1\r\nX-DUP: 2\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"
                                     "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n");
    // Content-Length is 9: four bytes of "got " plus the five decoded ones. Comparing the whole
    // string also pins header order and rules out extra headers such as Date.
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\ngot abcde");
    auto req = box.requests().at(0);
    EXPECT_EQ(req.target, "/v1/x?a=%2f");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.body, "abcde");
    // Host, x-Dup, X-DUP and Transfer-Encoding: the trailer is not added. Repeated headers stay
    // separate entries with their own spelling, while header_count ignores case and so finds two.
    ASSERT_EQ(req.headers.size(), 4u);
    EXPECT_EQ(req.headers[1], (Header{"x-Dup", "1"}));
    EXPECT_EQ(req.headers[2], (Header{"X-DUP", "2"}));
    EXPECT_EQ(req.header_count("x-dup"), 2u);
}

TEST(BoxDoubleHttp, DefaultRoutesUnscripted404AndReplacement) {
    BoxDouble box;
    auto models = get(box.base_url() + "/v1/models");
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(models.body, BoxDouble::default_models_body);
    auto version = get(box.base_url() + "/v1/meta/version");
    EXPECT_EQ(version.status, 200);
    // Only a fragment is compared, so other fields of the version body can change without touching
    // this test.
    EXPECT_NE(version.body.find(R"("enforcement":"none")"), std::string::npos);

    std::string missing = raw_exchange(box.port(), "GET /v1/nope HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(missing, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The path is matched raw and without the query.
    EXPECT_EQ(get(box.base_url() + "/v1/models?x=1").status, 200);
    // A trailing slash makes a different path; nothing is normalised.
    EXPECT_EQ(get(box.base_url() + "/v1/models/").status, 404);

    // Scripting a method and path that already has a route replaces it, default routes included.
    box.on("GET", "/v1/meta/version", Reply::json(200, R"({"data":["1","2",null,"block"]})"));
    EXPECT_EQ(get(box.base_url() + "/v1/meta/version").body, R"({"data":["1","2",null,"block"]})");
    // Clearing removes the default routes too, so a known path turns into a 404 until they are
    // installed again.
    box.clear_routes();
    EXPECT_EQ(get(box.base_url() + "/v1/models").status, 404);
    box.install_default_routes();
    EXPECT_EQ(get(box.base_url() + "/v1/models").status, 200);

    BoxDouble bare(BoxDouble::Options{.default_routes = false});
    EXPECT_EQ(get(bare.base_url() + "/v1/models").status, 404);
    // The fallback answers what no route matches, in place of the empty 404. It sees the raw
    // target, query included.
    bare.set_fallback([](const RecordedRequest& r) { return Reply::text(503, r.method + " " + r.target); });
    auto fallback = get(bare.base_url() + "/any/where?x");
    EXPECT_EQ(fallback.status, 503);
    EXPECT_EQ(fallback.body, "GET /any/where?x");
}

TEST(BoxDoubleHttp, LargeBodyWithExpectContinueIsReadWhole) {
    BoxDouble box;
    box.on("POST", "/v1/chat/uploads", Reply::json(201, "{}"));
    Call c;
    c.method = "POST";
    c.url = box.base_url() + "/v1/chat/uploads";
    c.headers = {"Expect: 100-continue"};
    c.body = std::string(3 << 20, 'x');
    // A double that never said "100 Continue" would leave the body waiting for this whole
    // time, far past the test's own time limit.
    c.timeout_ms = 3600000;
    // Left at its default, libcurl sends the body after about a second even without the interim
    // reply, which would hide a double that never gives one.
    c.expect_100_timeout_ms = 3600000;
    auto r = perform(c);
    EXPECT_EQ(r.status, 201);
    auto req = box.requests().at(0);
    EXPECT_EQ(req.body.size(), size_t{3} << 20);
    EXPECT_EQ(req.header("Expect"), "100-continue");
}

TEST(BoxDoubleHttp, SequenceIsConsumedInOrderThenRepeatsTheLast) {
    BoxDouble box;
    box.on_sequence("POST", "/v1/auth/refresh", {Reply::empty(500), Reply::text(429, "slow down"), Reply::json(200, "{}")});
    std::vector<long> statuses;
    // Four calls against three scripted replies: 500, 429, 200, then the fourth goes past the end
    // of the list and gets the last one, 200, again.
    for (int i = 0; i < 4; ++i) {
        Call c;
        c.method = "POST";
        c.url = box.base_url() + "/v1/auth/refresh";
        c.body = "{}";
        statuses.push_back(perform(c).status);
    }
    EXPECT_EQ(statuses, (std::vector<long>{500, 429, 200, 200}));
    EXPECT_EQ(box.requests_to("POST", "/v1/auth/refresh").size(), 4u);
    box.clear_requests();
    EXPECT_EQ(box.request_count(), 0u);
}

TEST(BoxDoubleHttp, DelayBeforeHeadIsRecordedFirstAndCanTimeTheClientOut) {
    BoxDouble box;
    box.on("GET", "/slow", Reply::json(200, "{}").with_delay(400ms));
    auto ok = get(box.base_url() + "/slow");
    EXPECT_EQ(ok.code, CURLE_OK);
    // 10 ms under the scripted delay, as slack for timer rounding.
    EXPECT_GE(ok.elapsed, 390ms);

    // A delay far beyond the client's limit (stop() ends it): the client gives up without a
    // head, and the request is there before any reply. The double's thread may read it after
    // the client has given up, so the record is waited for.
    box.clear_requests();
    box.on("GET", "/slower", Reply::json(200, "{}").with_delay(10min));
    auto late = get(box.base_url() + "/slower", 1000);
    EXPECT_EQ(late.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(late.head, "");
    // The record of the /slow call was cleared above, so a count of one can only mean /slower.
    // Without that clearing the wait would return at once and the first record would be the wrong
    // one.
    ASSERT_TRUE(box.wait_for_requests(1, 10min));
    EXPECT_EQ(box.requests()[0].path(), "/slower");
    box.stop();
}

TEST(BoxDoubleHttp, SseChunksArriveInOrderWithTheirDelays) {
    BoxDouble box;
    // Each delay counts from the chunk before it, not from the start of the reply: two delays of
    // 250 ms put the last event about 500 ms in.
    std::vector<Chunk> chunks = {{0ms, sse_event("start", R"({"message_id":"m1"})")},
                                 {250ms, sse_event("stream", R"({"content":"Hel","message_id":"m1"})")},
                                 {250ms, sse_event("done", "{}")}};
    box.on("POST", "/v1/chat/threads/t1/messages", Reply::sse(chunks));
    Call c;
    c.method = "POST";
    c.url = box.base_url() + "/v1/chat/threads/t1/messages";
    c.body = "{}";
    auto r = perform(c);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(r.body, chunks[0].data + chunks[1].data + chunks[2].data);
    ASSERT_EQ(r.pieces.size(), 3u);  // one write per chunk: the gaps keep them apart
    // The gap is measured where the pieces arrive. A late first piece shortens it, so 50 ms of the
    // 250 are given away.
    EXPECT_GE(r.pieces[1].at - r.pieces[0].at, 200ms);
    EXPECT_GE(r.pieces[2].at - r.pieces[1].at, 200ms);
}

TEST(BoxDoubleHttp, StreamEnds) {
    BoxDouble box;
    auto event = sse_data(R"({"choices":[]})");
    // A cut stream closes without the final zero-size chunk, so curl delivers the event but
    // reports a partial transfer. A held one sends the event and then keeps the connection open.
    box.on("GET", "/cut", Reply::sse({{0ms, event}}, StreamEnd::cut));
    box.on("GET", "/hold", Reply::sse({{0ms, event}}, StreamEnd::hold));
    Reply plain = Reply::sse({{0ms, "a"}, {50ms, "b"}});
    // Without chunked framing the end of the body is the closing of the connection, which curl
    // accepts as a normal end.
    plain.chunked = false;
    box.on("GET", "/plain", plain);

    auto cut = get(box.base_url() + "/cut");
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body, event);

    auto held = get(box.base_url() + "/hold", 400);
    EXPECT_EQ(held.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(held.body, event);

    // Started before the request, because get() blocks until the held stream ends. The 300 ms let
    // the request reach the held state first, and the 250 ms bound below shows that the client
    // really waited.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        box.release_held();
    });
    auto released = get(box.base_url() + "/hold");
    releaser.join();
    EXPECT_EQ(released.code, CURLE_OK);
    EXPECT_GE(released.elapsed, 250ms);

    auto close_delimited = get(box.base_url() + "/plain");
    EXPECT_EQ(close_delimited.code, CURLE_OK);
    EXPECT_EQ(close_delimited.body, "ab");
    EXPECT_EQ(close_delimited.head.find("Transfer-Encoding"), std::string::npos);
}

TEST(BoxDoubleHttp, GeneratedBodiesHugeEndlessAndTrickling) {
    BoxDouble box;
    box.on("GET", "/huge", Reply::huge(200, std::uint64_t{1} << 30));
    // The false selects chunked framing instead of a Content-Length, as the head check below
    // shows.
    box.on("GET", "/huge-chunked", Reply::huge(500, 300000, false));
    box.on("GET", "/endless", Reply::endless());
    box.on("GET", "/trickle", Reply::trickle(200, R"({"a":1})", 100ms));

    // A gibibyte is announced, not prepared: the head arrives at once.
    Call c;
    c.url = box.base_url() + "/huge";
    c.timeout_ms = 300;
    auto huge = perform(c);
    EXPECT_EQ(huge.status, 200);
    EXPECT_NE(huge.head.find("Content-Length: 1073741824\r\n"), std::string::npos) << huge.head;
    EXPECT_EQ(huge.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_GT(huge.body.size(), 0u);
    // Generated bodies consist of 'x' alone, so a partial one can be checked without knowing how
    // much arrived.
    EXPECT_EQ(huge.body.find_first_not_of('x'), std::string::npos);

    auto chunked = get(box.base_url() + "/huge-chunked");
    EXPECT_EQ(chunked.code, CURLE_OK);
    EXPECT_EQ(chunked.status, 500);
    EXPECT_NE(chunked.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(chunked.body, std::string(300000, 'x'));

    auto endless = get(box.base_url() + "/endless", 300);
    EXPECT_EQ(endless.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(endless.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_GT(endless.body.size(), std::size_t{1} << 20);

    auto trickle = get(box.base_url() + "/trickle");
    EXPECT_EQ(trickle.code, CURLE_OK);
    EXPECT_EQ(trickle.body, R"({"a":1})");
    EXPECT_NE(trickle.head.find("Content-Length: 7\r\n"), std::string::npos);
    ASSERT_EQ(trickle.pieces.size(), 7u);  // one byte per write
    // Seven bytes have six gaps of 100 ms between the first and the last, 600 ms in all, less 50
    // ms of slack.
    EXPECT_GE(trickle.pieces[6].at - trickle.pieces[0].at, 550ms);
}

TEST(BoxDoubleHttp, DroppedConnections) {
    // One way to break a reply, with the curl result and the body bytes that must still reach the
    // client. The name only labels failures.
    struct Case {
        const char* name;
        Reply reply;
        CURLcode code;
        std::string body;
    };
    // The mid-body case sends 5 bytes of its JSON, {"dat, and then closes, so curl sees fewer than
    // announced. The garbage case has no HTTP status line, which curl treats as HTTP/0.9 and
    // refuses unless told to allow it.
    std::vector<Case> cases = {
        {"before head", Reply::close_without_reply(), CURLE_GOT_NOTHING, ""},
        {"before head, after a delay", Reply::close_without_reply().with_delay(100ms), CURLE_GOT_NOTHING, ""},
        {"mid body", Reply::cut_mid_body(200, R"({"data":{"id":"x"}})", 5), CURLE_PARTIAL_FILE, R"({"dat)"},
        {"garbage", Reply::raw_bytes("not http\r\n\r\n"), CURLE_UNSUPPORTED_PROTOCOL, ""},
    };
    for (auto& c : cases) {
        // A new double for each case, so the count of one below belongs to this case alone: the
        // request is recorded even when no head is sent back.
        BoxDouble box;
        box.on("GET", "/x", c.reply);
        auto r = get(box.base_url() + "/x");
        EXPECT_EQ(r.code, c.code) << c.name << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(box.request_count(), 1u) << c.name;
    }
}

TEST(BoxDoubleHttp, HandlerSeesTheRequestAndThrowsBecome500) {
    BoxDouble box;
    box.on("POST", "/echo", [](const RecordedRequest& r) {
        // The exception does not escape the double: its text becomes the body of a 500, after
        // "handler threw: ".
        if (r.body.empty()) throw std::runtime_error("no body");
        return Reply::json(200, r.body).with_header("X-Target", r.target);
    });
    Call c;
    c.method = "POST";
    c.url = box.base_url() + "/echo?z=1";
    c.body = R"({"k":"v"})";
    auto r = perform(c);
    EXPECT_EQ(r.body, R"({"k":"v"})");
    EXPECT_NE(r.head.find("X-Target: /echo?z=1\r\n"), std::string::npos);
    // The same call is reused with only the body changed, which sends the handler down its
    // throwing branch.
    c.body = "";
    auto bad = perform(c);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body, "handler threw: no body");
}

TEST(BoxDoubleHttp, StopAndStartKeepThePortRoutesAndRecords) {
    BoxDouble box;
    box.on("GET", "/x", Reply::json(200, "1"));
    auto port = box.port();
    EXPECT_EQ(get(box.base_url() + "/x").status, 200);
    box.stop();
    EXPECT_FALSE(box.running());
    // A stopped double no longer listens, so the client is refused at once instead of hanging.
    EXPECT_EQ(get(box.base_url() + "/x").code, CURLE_COULDNT_CONNECT);
    box.start();
    EXPECT_EQ(box.port(), port);
    EXPECT_EQ(get(box.base_url() + "/x").body, "1");
    // Two, not three: the refused attempt never reached the double, and the record from before the
    // stop survived the restart.
    EXPECT_EQ(box.request_count(), 2u);
}

TEST(BoxDoubleHttp, StopEndsDelaysAndHeldStreams) {
    BoxDouble box;
    // The delay and the clients' limits are an hour: only the stop can end these calls.
    box.on("GET", "/slow", Reply::json(200, "{}").with_delay(3600s));
    box.on("GET", "/hold", Reply::sse({{0ms, "data: x\n\n"}}, StreamEnd::hold));
    std::thread a([&] { EXPECT_NE(get(box.base_url() + "/slow", 3600000).code, CURLE_OK); });
    std::thread b([&] { EXPECT_NE(get(box.base_url() + "/hold", 3600000).code, CURLE_OK); });
    // Both requests must have arrived before the stop. Stopping earlier could make the clients
    // fail on connecting, which says nothing about delays or held streams.
    ASSERT_TRUE(box.wait_for_requests(2, 5min));
    box.stop();
    a.join();
    b.join();
}

TEST(BoxDoubleHttp, WaitForRequestsAndConnectionsWithoutRequests) {
    BoxDouble box;
    EXPECT_FALSE(box.wait_for_requests(1, 50ms));
    double_test::connect_and_close(box.port());  // counted, not recorded
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        get(box.base_url() + "/v1/models");
    });
    EXPECT_TRUE(box.wait_for_requests(1, 1min));
    t.join();
    EXPECT_EQ(box.request_count(), 1u);
    // The bare connection plus the one GET. Connections count even when no request follows, which
    // is why this differs from the request count.
    EXPECT_EQ(box.connection_count(), 2u);
}

TEST(BoxDoubleHttp, SilentPeerAndClosedPort) {
    // The peer accepts the TCP connection but leaves the TLS handshake unanswered, so the https
    // client runs into its own 300 ms limit.
    SilentPeer silent;
    auto hung = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/", 300);
    EXPECT_EQ(hung.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(silent.accepted(), 1u);

    SilentPeer closing(true);
    auto gone = get("https://127.0.0.1:" + std::to_string(closing.port()) + "/", 2000);
    // Which error curl reports depends on how far its handshake had got when the peer closed, so
    // three are accepted.
    EXPECT_TRUE(gone.code == CURLE_SSL_CONNECT_ERROR || gone.code == CURLE_RECV_ERROR ||
                gone.code == CURLE_SEND_ERROR)
        << curl_easy_strerror(gone.code);

    ClosedPort closed;
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(closed.port()) + "/", 2000).code, CURLE_COULDNT_CONNECT);
}

TEST(BoxDoubleHttp, ListensOnIpv6LoopbackWhenAsked) {
    // An optional lets construction happen inside the try while the double stays alive after it.
    // Where ::1 cannot be bound the constructor throws, and the skip leaves the test before the
    // empty optional is used.
    std::optional<BoxDouble> box;
    try {
        box.emplace(BoxDouble::Options{.ipv6 = true});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no ::1 here: " << e.what();
    }
    EXPECT_EQ(box->base_url_v6(), "http://[::1]:" + std::to_string(box->port()));
    EXPECT_EQ(get(box->base_url_v6() + "/v1/models").status, 200);
    // The IPv4 address keeps answering: both families share one port number.
    EXPECT_EQ(get(box->base_url() + "/v1/models").status, 200);
}
