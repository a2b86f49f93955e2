// The box HTTP helper against the double: headers, pinning, no redirects, time-outs.
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "box_double/box_double.hpp"
#include "box_transport/http.hpp"
#include "core/byte_stream.hpp"

using namespace std::chrono_literals;
using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using orvik::testing::Reply;
namespace http = orvik::http;

namespace {

// One value sets the connect, head and idle limits together, while the other limits keep their
// defaults. At the default 1000 ms, a head that is 2.5 s late or a 3 s gap between chunks goes
// well past the limit.
http::ClientConfig quick(std::chrono::milliseconds t = 1000ms) {
    http::ClientConfig c;
    c.connect_timeout = t;
    c.head_timeout = t;
    c.idle_timeout = t;
    return c;
}

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(BoxHttp, HeadersAreReplacedNotDoubledAndEmptyPostHasNoFormType) {
    BoxDouble box;
    box.on("POST", "/p", Reply::json(201, "{}"));
    // No reply is registered for this path, so the double answers it with its default models body.
    auto r = get(box.base_url() + "/v1/models");
    r.headers.push_back({"Accept", "text/event-stream"});
    r.headers.push_back({"Authorization", "Bearer t"});
    auto a = http::send(http::ClientConfig{}, r);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, BoxDouble::default_models_body);

    http::Request post;
    post.method = "POST";
    post.url = box.base_url() + "/p";
    auto b = http::send(http::ClientConfig{}, post);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 201);

    // A copy of the empty POST, so the two requests differ just in the body and its Content-Type.
    http::Request json = post;
    json.body = R"({"a":1})";
    json.headers.push_back({"Content-Type", "application/json"});
    ASSERT_TRUE(http::send(http::ClientConfig{}, json));

    // The requests are listed in the order sent: 0 is the GET, 1 the empty POST, 2 the JSON POST.
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header_count("Accept"), 1u);
    EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(reqs[1].method, "POST");
    // An empty POST still has to announce a length of 0, but must not claim a type for a body it
    // does not have.
    EXPECT_EQ(reqs[1].header_count("Content-Type"), 0u);
    EXPECT_EQ(reqs[1].header("Content-Length"), "0");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[2].header_count("Content-Type"), 1u);
    EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[2].body, R"({"a":1})");
    // An Expect header would ask the server for a go-ahead before the body is sent.
    for (const auto& q : reqs) EXPECT_EQ(q.header_count("Expect"), 0u);
}

TEST(BoxHttp, OtherMethodsAndRedirectsNotFollowed) {
    BoxDouble box;
    // The target is a path the double does answer, so a followed redirect would show up as status
    // 200 here and as a fourth request in the count below.
    box.on("GET", "/moved", Reply::empty(302).with_header("Location", "/v1/models"));
    box.on("DELETE", "/d", Reply::empty(204));
    box.on("PATCH", "/p", Reply::json(200, R"({"ok":true})"));
    auto a = http::send(http::ClientConfig{}, get(box.base_url() + "/moved"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 302);
    // The reply was given "Location" and is asked for "location": the lookup ignores case.
    EXPECT_EQ(a->header("location"), "/v1/models");

    http::Request del;
    del.method = "DELETE";
    del.url = box.base_url() + "/d";
    EXPECT_EQ(http::send(http::ClientConfig{}, del)->status, 204);
    http::Request patch;
    patch.method = "PATCH";
    patch.url = box.base_url() + "/p";
    patch.body = "{}";
    EXPECT_EQ(http::send(http::ClientConfig{}, patch)->body, R"({"ok":true})");
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[2].method, "PATCH");
    EXPECT_EQ(reqs[2].body, "{}");
    // A body sent without a Content-Type goes out without one; the helper does not make one up.
    EXPECT_EQ(reqs[2].header_count("Content-Type"), 0u);
}

TEST(BoxHttp, PinnedClientAcceptsOnlyTheLeafAndChecksEveryConnection) {
    BoxDouble box(BoxDouble::Options{.https = true});
    auto original = box.certificate();
    http::ClientConfig pinned;
    pinned.pinned_sha256 = upper(original.sha256_hex);  // case is ignored; host name and chain are not checked
    auto a = http::send(pinned, get(box.base_url() + "/v1/models"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 200);
    ASSERT_EQ(box.request_count(), 1u);

    // The standard check refuses the self-signed certificate.
    auto std_check = http::send(http::ClientConfig{}, get(box.base_url() + "/v1/models"));
    ASSERT_FALSE(std_check);
    // An untrusted certificate and a wrong pin are told apart: this flag is set just when a pin
    // was given and did not match.
    EXPECT_FALSE(std_check.error().pin_mismatch);

    // A new certificate: the next connection fails before any request byte is sent.
    box.set_certificate(orvik::testing::make_self_signed("orvik-test"));
    // Starts the count again from zero, so the checks for 0 below cover the refused attempts
    // alone.
    box.clear_requests();
    // The same config succeeded above, so an earlier match must not carry over to a later
    // connection.
    auto b = http::send(pinned, get(box.base_url() + "/v1/models"));
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message.find("pinned cert mismatch"), std::string::npos) << b.error().message;
    EXPECT_TRUE(b.error().pin_mismatch);
    EXPECT_EQ(box.request_count(), 0u);

    // Separators in the pin never match.
    http::ClientConfig colons;
    std::string fp = original.sha256_hex, sep;
    // Puts a colon before each pair of digits except the first: "ab12cd" becomes "ab:12:cd". The
    // 64 digits of a SHA-256 value give 32 pairs and 31 colons.
    for (std::size_t i = 0; i < fp.size(); i += 2) sep += (i ? ":" : "") + fp.substr(i, 2);
    colons.pinned_sha256 = sep;
    // With the first certificate back in place, the colons are the one thing left that can make
    // the pin fail.
    box.set_certificate(original);
    auto c = http::send(colons, get(box.base_url() + "/v1/models"));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().pin_mismatch);
    EXPECT_EQ(box.request_count(), 0u);
}

TEST(BoxHttp, PinnedRsaAndEd25519Boxes) {
    for (auto key : {orvik::testing::KeyType::rsa_2048, orvik::testing::KeyType::ed25519}) {
        auto cert = orvik::testing::make_self_signed("k", {.key = key});
        // The box presents the very certificate whose digest is pinned below, so a failure here
        // points to the key type.
        BoxDouble box(BoxDouble::Options{.https = true, .certificate = cert});
        http::ClientConfig pinned;
        pinned.pinned_sha256 = cert.sha256_hex;
        auto a = http::send(pinned, get(box.base_url() + "/v1/models"));
        ASSERT_TRUE(a) << a.error().message;
        EXPECT_EQ(a->status, 200);
    }
}

TEST(BoxHttp, HeadTimeoutAndIdleWatchdog) {
    BoxDouble box;
    box.on("GET", "/slow-head", Reply::json(200, "{}").with_delay(2500ms));
    box.on("GET", "/silent", Reply::sse({Chunk{0ms, "data: a\n\n"}, Chunk{3000ms, "data: b\n\n"}}));
    // Each delay counts from the chunk before it: four gaps of 500 ms make a stream of about 2 s.
    box.on("GET", "/steady", Reply::sse({Chunk{0ms, "data: 1\n\n"}, Chunk{500ms, "data: 2\n\n"},
                                         Chunk{500ms, "data: 3\n\n"}, Chunk{500ms, "data: 4\n\n"},
                                         Chunk{500ms, "data: 5\n\n"}}));

    auto t0 = std::chrono::steady_clock::now();
    auto a = http::send(quick(), get(box.base_url() + "/slow-head"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().timed_out);  // the head, 2.5 s late, never came in time

    std::string seen;
    t0 = std::chrono::steady_clock::now();
    auto b = http::send_streaming(
        quick(), get(box.base_url() + "/silent"), [](long, const auto&) { return true; },
        [&](std::string_view d) {
            seen += d;
            return true;
        });
    ASSERT_FALSE(b);
    // Here the time-out is the error of the whole call, although the head and the first chunk were
    // already handed over. In the last case below, send() reports a late body in body_error
    // instead.
    EXPECT_TRUE(b.error().timed_out);
    EXPECT_NE(seen.find("data: a"), std::string::npos);
    EXPECT_EQ(seen.find("data: b"), std::string::npos);  // the silence ended it before the 3 s gap

    // Longer than the idle limit in total, never silent for that long: no time-out.
    auto c = http::send(quick(1500ms), get(box.base_url() + "/steady"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_NE(c->body.find("data: 5"), std::string::npos);

    // A reader that holds the stream back longer than the idle limit is no silence of the box.
    box.on("GET", "/held", Reply::sse({Chunk{0ms, "data: 1\n\n"}, Chunk{1700ms, "data: 2\n\n"}}));
    seen.clear();
    bool held = false;
    auto e = http::send_streaming(
        quick(), get(box.base_url() + "/held"), [](long, const auto&) { return true; },
        [&](std::string_view d) {
            // std::exchange returns the old value, so just the first call sleeps. The second chunk
            // comes 1700 ms after the first, past the 1000 ms limit, but the reader uses up 1500
            // ms of that. About 200 ms of real silence remain, so the watchdog must not count the
            // time spent in the callback.
            if (!std::exchange(held, true)) std::this_thread::sleep_for(1500ms);
            seen += d;
            return true;
        });
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_NE(seen.find("data: 2"), std::string::npos);

    http::ClientConfig total = quick(5000ms);
    // The other limits are 5 s, so this is the one that ends the 2 s stream.
    total.total_timeout = 800ms;
    auto d = http::send(total, get(box.base_url() + "/steady"));
    ASSERT_TRUE(d) << d.error().message;  // the head came: the body is what failed
    ASSERT_TRUE(d->body_error);
    EXPECT_NE(d->body_error->find("timed out"), std::string::npos) << *d->body_error;
    // The chunks due at 0 and 500 ms fall before the 800 ms limit, yet a body that failed is given
    // back empty, not in part.
    EXPECT_EQ(d->body, "");
}

TEST(BoxHttp, StreamingStopsWhenAsked) {
    BoxDouble box;
    // The stream is held open after its last chunk, so the call returns because the reader said
    // stop, not because the box finished.
    box.on("GET", "/s", Reply::sse({Chunk{0ms, "data: a\n\n"}, Chunk{0ms, "data: b\n\n"}},
                                   orvik::testing::StreamEnd::hold));
    long head_status = 0;
    auto r = http::send_streaming(
        http::ClientConfig{}, get(box.base_url() + "/s"),
        [&](long st, const std::vector<http::Header>& h) {
            head_status = st;
            bool has_type = false;
            // Unlike header(), this compares the exact spelling, so the names must reach the
            // callback as the box wrote them.
            for (const auto& x : h) has_type = has_type || x.name == "Content-Type";
            EXPECT_TRUE(has_type);
            return true;
        },
        [&](std::string_view) { return false; });
    // Returning false is a normal end: the result holds the status, not an error.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 200);
    EXPECT_EQ(head_status, 200);
    box.release_held();

    // Stopping at the head does not read the body and is no error either.
    box.on("GET", "/big", Reply::json(500, std::string(1 << 20, 'x')));
    auto h = http::send_streaming(
        http::ClientConfig{}, get(box.base_url() + "/big"), [](long, const auto&) { return false; },
        [](std::string_view) {
            ADD_FAILURE() << "body read";
            return true;
        });
    ASSERT_TRUE(h);
    // An error status is a value too; the error side is kept for failures of the transfer.
    EXPECT_EQ(*h, 500);
}

TEST(BoxHttp, RefusedConnectionIsATransportError) {
    orvik::testing::ClosedPort closed;
    auto r = http::send(quick(), get("http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/models"));
    ASSERT_FALSE(r);
    // A refusal must not look like a time-out, even though short limits are set.
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_FALSE(r.error().message.empty());
}

namespace {

// A body whose bytes arrive from another thread while it is sent.
class ArrivingBody final : public http::BodySource {
public:
    ArrivingBody(orvik::ByteStreamPtr bytes, std::chrono::milliseconds silence) : bytes_(std::move(bytes)), silence_(silence) {}
    // The full size, known before the bytes are there. It becomes the Content-Length, so the
    // request can start while the stream is still empty.
    std::size_t size() const override { return bytes_->size(); }
    // The silence limit is passed anew with each read, so it bounds one wait and not the whole
    // upload. An error string returned here becomes the message of the failed request.
    std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) override {
        return bytes_->read(offset, out, n, silence_);
    }

private:
    orvik::ByteStreamPtr bytes_;
    std::chrono::milliseconds silence_;
};

}  // namespace

TEST(BoxHttp, ABodySentAsItArrivesGoesWholeAndOneThatStopsFailsTheRequest) {
    BoxDouble box;
    box.on("POST", "/up", Reply::json(201, "{}"));
    std::string whole;
    // The first term repeats after 256 bytes; the second adds 1 for each further 4096, so byte 0
    // is 0 and byte 4096 is 1. A 4 KiB block that is lost or swapped with its neighbour therefore
    // shows in the comparison.
    for (int i = 0; i < 3 * 1024 * 1024 + 5; ++i) whole.push_back(static_cast<char>((i * 7 + (i >> 12)) & 0xff));

    // Sent in 40 steps by another thread; the request is under way before the first.
    auto bytes = std::make_shared<orvik::ByteStream>(whole.size());
    http::Request post;
    post.method = "POST";
    post.url = box.base_url() + "/up";
    post.headers.push_back({"Content-Type", "application/octet-stream"});
    post.body_source = std::make_shared<ArrivingBody>(bytes, 60s);
    std::thread writer([&] {
        // 3145733 / 40 + 1 is 78644, which gives 39 full steps and a last one of 78617 bytes.
        // Without the + 1 a 41st step of 13 bytes would be left over.
        const std::size_t step = whole.size() / 40 + 1;
        for (std::size_t at = 0; at < whole.size(); at += step) {
            std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(bytes->append(std::string_view(whole).substr(at, step)));
        }
    });
    auto sent = http::send(quick(60s), post);
    // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
    // joinable ends the process.
    writer.join();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->status, 201);
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(whole.size()));
    EXPECT_TRUE(reqs[0].body == whole) << reqs[0].body.size();
    EXPECT_FALSE(bytes->append("x"));  // never more than its size

    // Half of it, then nothing: the request ends with the reason once the silence has passed.
    auto half = std::make_shared<orvik::ByteStream>(1000);
    ASSERT_TRUE(half->append(std::string(500, 'a')));
    // The client's own limits are 60 s, so the 200 ms of the body source is what ends this
    // request.
    post.body_source = std::make_shared<ArrivingBody>(half, 200ms);
    auto stalled = http::send(quick(60s), post);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "the file stopped arriving");

    // Ended by its writer: the request ends with the writer's reason.
    auto ended = std::make_shared<orvik::ByteStream>(1000);
    ASSERT_TRUE(ended->append(std::string(10, 'a')));
    post.body_source = std::make_shared<ArrivingBody>(ended, 60s);
    std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        // The sender has 10 of 1000 bytes and is waiting for more under a 60 s silence limit.
        // Getting this reason back shows that fail() ends the wait and is not reported as a
        // silence.
        ended->fail("the page was reloaded before the file was sent");
    });
    auto failed = http::send(quick(60s), post);
    ender.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the page was reloaded before the file was sent");
}
