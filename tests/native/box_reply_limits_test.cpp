// What a box can make the client hold or wait for: a body read at once has its own deadlines
// (a silence, a total that grows with its size) and a size limit, a quoted error body is
// bounded, streams keep their idle limit, and a header with a control character never reaches
// the wire.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "box_double/box_double.hpp"
#include "box_store/store.hpp"
#include "box_transport/client.hpp"
#include "box_transport/http.hpp"
#include "core/byte_stream.hpp"
#include "core/text.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using orvik::testing::Reply;
namespace http = orvik::http;
namespace box = orvik::box;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kMiB = std::size_t{1} << 20;

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

// The client of a standard box request with a shorter deadline for the body read at once.
box::BoxClient client_with_body_deadline(std::chrono::milliseconds body) {
    box::BoxClient c = box::plain_client();
    c.config.body_timeout = body;
    return c;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
std::size_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
    }
    return 0;
}

// Makes the peak (VmHWM) start again from the current resident size.
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

std::chrono::milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// A body read from a stream that is still arriving, as an upload of the page's file is.
class StreamBody final : public http::BodySource {
public:
    StreamBody(orvik::ByteStreamPtr bytes, std::chrono::milliseconds silence) : bytes_(std::move(bytes)), silence_(silence) {}
    std::size_t size() const override { return bytes_->size(); }
    std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) override {
        return bytes_->read(offset, out, n, silence_);
    }

private:
    orvik::ByteStreamPtr bytes_;
    std::chrono::milliseconds silence_;
};

}  // namespace

// ---- bodies read at once ----

TEST(BoxReplyLimits, HugeAndEndlessBodiesEndAtTheSizeLimitWithinItsMemory) {
    BoxDouble box;
    box.on("GET", "/declared", Reply::huge(200, kGiB));           // Content-Length: 1 GiB
    box.on("GET", "/chunked", Reply::huge(200, kGiB, false));     // 1 GiB, length not announced
    box.on("GET", "/endless", Reply::endless());
    http::ClientConfig config;  // the real size limit: 64 MiB
    ASSERT_EQ(config.max_body, 64 * kMiB);
    config.body_timeout = 10min;  // the size limit ends these reads, however slow the machine

    for (const char* path : {"/declared", "/chunked", "/endless"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(http::send(config, get(box.base_url() + "/v1/models")));  // the client and the double warmed up
        reset_peak();
        const std::size_t rest = status_bytes("VmRSS:");
        auto r = http::send(config, get(box.base_url() + path));
        const std::size_t peak = status_bytes("VmHWM:");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
        ASSERT_TRUE(r->body_error);
        EXPECT_EQ(*r->body_error, "reply body larger than 64 MiB");
        EXPECT_EQ(r->body.capacity() <= 15, true) << "the partial body is given back";
        ASSERT_GT(rest, 0u);
        // The body never takes more than the limit; the rest of the allowance is the transfer's
        // own handle and the in-process double's connection (together about 0.1 MiB here).
        EXPECT_LE(peak, rest + config.max_body + kMiB) << "rest " << rest << " B, peak " << peak << " B";
    }
}

TEST(BoxReplyLimits, SlowBodyEndsAtItsOwnDeadlineFromTheStartOfTheRead) {
    BoxDouble box;
    // The head comes after 400 ms: the body's deadline starts after it, not with the request.
    // The whole body would take 10 s; the deadline's error shows the read was cut.
    box.on("GET", "/trickle", Reply::trickle(200, std::string(100, 'x'), 100ms).with_delay(400ms));
    http::ClientConfig config;
    config.body_timeout = 1000ms;
    auto t0 = Clock::now();
    auto r = http::send(config, get(box.base_url() + "/trickle"));
    const auto took = since(t0);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(*r->body_error, "operation timed out while reading the reply body");
    EXPECT_EQ(r->body, "");
    EXPECT_GE(took, 1350ms);

    // A body that is done in time is read whole, however slowly its bytes came.
    box.on("GET", "/slow-but-done", Reply::trickle(200, R"({"a":1})", 100ms));
    auto ok = http::send(config, get(box.base_url() + "/slow-but-done"));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->body_error);
    EXPECT_EQ(ok->body, R"({"a":1})");
}

// A large body on a slow link: steps with pauses far shorter than the silence allowed, the
// whole taking longer than the deadline a body has before its first byte. Each 64 KiB read
// moves the deadline on by a second, so the body arrives.
TEST(BoxReplyLimits, ALargeBodyArrivesWhileItKeepsComingPastTheFirstDeadline) {
    BoxDouble box;
    const std::string step(256 * 1024, 'x');
    Reply steps;
    steps.stream = std::vector<Chunk>{{0ms, step}, {1200ms, step}, {1200ms, step}, {1200ms, step}};
    box.on("GET", "/file", steps);
    http::ClientConfig config;
    config.body_timeout = 3000ms;  // before a byte is read: less than the whole takes
    config.idle_timeout = 10s;     // far above each pause
    ASSERT_EQ(config.body_rate_time, 1000ms);
    ASSERT_EQ(config.body_rate_bytes, 64u * 1024);
    auto r = http::send(config, get(box.base_url() + "/file"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->body_error) << *r->body_error;
    EXPECT_EQ(r->body.size(), 4 * step.size());
}

// A box that trickles never falls silent, but earns almost no time with its bytes: it is cut at
// about the first deadline. A silence longer than allowed ends a body whose deadline is far off.
TEST(BoxReplyLimits, ATrickleMeetsTheTotalDeadlineAndASilenceTheSilenceLimit) {
    BoxDouble box;
    Reply trickle;
    trickle.generated = orvik::testing::Generated{.pattern = "x", .size = orvik::testing::kEndless, .piece = 1,
                                                  .interval = 50ms, .declare_length = false};
    box.on("GET", "/trickle", trickle);
    Reply pause;
    pause.stream = std::vector<Chunk>{{0ms, "{"}, {3000ms, "}"}};
    box.on("GET", "/pause", pause);
    struct Case {
        const char* path;
        std::chrono::milliseconds deadline;  // before a byte is read
        std::chrono::milliseconds silence;
    };
    const Case cases[] = {{"/trickle", 1000ms, 10min}, {"/pause", 10min, 500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        http::ClientConfig config;
        config.body_timeout = c.deadline;
        config.idle_timeout = c.silence;
        auto r = http::send(config, get(box.base_url() + c.path));
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(r->body_error) << "read whole: " << r->body.size() << " bytes";
        EXPECT_EQ(*r->body_error, "operation timed out while reading the reply body");
        EXPECT_EQ(r->body, "");
    }
}

TEST(BoxReplyLimits, StreamsKeepTheirIdleLimitAndNoTotalDeadline) {
    BoxDouble box;
    box.on("GET", "/s", Reply::trickle(200, std::string(20, 'x'), 100ms));
    http::ClientConfig config;
    config.body_timeout = 500ms;  // would end a body read at once after a quarter of it
    config.idle_timeout = 1000ms;
    std::string seen;
    auto r = http::send_streaming(
        config, get(box.base_url() + "/s"), [](long, const auto&) { return true; },
        [&](std::string_view d) {
            seen += d;
            return true;
        });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(seen, std::string(20, 'x'));
}

// ---- the standard box request ----

class BoxReplyRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ORVIK_DATA_DIR", dir_.path().c_str(), 1);
        ::unsetenv("ORVIK_BOX_URL");
        box::detail::reset_caches_for_tests();
        box::forget_resolved_host();
        // A box paired by a name: the name that answers is kept in the address cache.
        box::BoxRecord r;
        r.host = "localhost";
        r.port = box_.port();
        r.scheme = "http";
        box::save_box_files(r);
        base_ = box::box_base_url();
        ASSERT_EQ(base_, "http://localhost:" + std::to_string(box_.port()));
        ASSERT_EQ(box::detail::resolved_host_peek(), "localhost");
    }
    void TearDown() override {
        box::detail::reset_caches_for_tests();
        box::forget_resolved_host();
    }

    orvik::testing::PrivateDir dir_{"orvik-limits"};
    BoxDouble box_;
    std::string base_;
};

TEST_F(BoxReplyRequest, AnUnreadableSuccessBodyIsAParseFailureAndTheAddressStays) {
    box_.on("GET", "/slow", Reply::trickle(200, R"({"data":{}})", 300ms));
    box_.on("GET", "/huge", Reply::huge(200, kGiB, false));
    box_.on("GET", "/cut", Reply::cut_mid_body(200, R"({"data":{"x":1}})", 5));
    // Each case with a body deadline that only its own fault can reach: the slow body (3.3 s
    // in all) meets a short one, the others a long one, whatever the machine's speed.
    struct Case {
        const char* path;
        std::chrono::milliseconds deadline;
        const char* message;
    };
    const Case cases[] = {
        {"/slow", 600ms, "Failed to parse response: operation timed out while reading the reply body"},
        {"/huge", 10min, "Failed to parse response: reply body larger than 64 MiB"},
        {"/cut", 10min, "Failed to parse response: transfer closed with 11 bytes remaining to read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto client = client_with_body_deadline(c.deadline);
        auto reply = box::send_box_request(client, get(base_ + c.path));
        ASSERT_TRUE(reply) << reply.error().message;
        for (auto read : {box::read_json_reply, box::read_wrapped_reply}) {
            auto v = read(*reply);
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().code, "upstream_error");
            EXPECT_EQ(v.error().message, c.message);
        }
        EXPECT_EQ(box::detail::resolved_host_peek(), "localhost");
    }
}

TEST_F(BoxReplyRequest, AnErrorBodyIsQuotedBoundedAndAnUnreadableOneCountsAsEmpty) {
    std::string long_text(5000, 'e');
    long_text.replace(4094, 3, "\xe2\x82\xac");  // a euro sign across the 4096-byte bound
    box_.on("GET", "/long", Reply::text(500, long_text));
    box_.on("GET", "/huge", Reply::huge(502, kGiB));
    box_.on("GET", "/slow", Reply::trickle(404, "not here", 300ms));
    box_.on("GET", "/short", Reply::text(400, "exactly as sent"));
    // A deadline no read of these bodies reaches, however slow the machine: what ends them is
    // the bound on the quote (a 1 GiB body read on would end at the size limit and count as
    // empty); the slow one alone has a short one.
    auto client = client_with_body_deadline(10min);
    auto slow_client = client_with_body_deadline(600ms);

    auto quoted = box::send_box_request(client, get(base_ + "/long"));
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().code, "upstream_error");
    EXPECT_EQ(quoted.error().message, std::string(4094, 'e') + "\xe2\x80\xa6");

    auto huge = box::send_box_request(client, get(base_ + "/huge"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code, "upstream_error");
    EXPECT_EQ(huge.error().message, std::string(4096, 'x') + "\xe2\x80\xa6");

    auto slow = box::send_box_request(slow_client, get(base_ + "/slow"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), (orvik::CommandError{"not_found", "HTTP 404"}));

    auto exact = box::send_box_request(client, get(base_ + "/short"));
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error(), (orvik::CommandError{"bad_request", "exactly as sent"}));
    EXPECT_EQ(box::detail::resolved_host_peek(), "localhost");
}

// A request whose body stops on this side (the page's file stopped arriving, or the page could
// not read it) is no fault of the box: its own code, and the box's address is kept.
TEST_F(BoxReplyRequest, AnUploadWhoseFileStopsArrivingIsInterruptedAndTheAddressStays) {
    box_.on("POST", "/up", Reply::json(201, "{}"));
    // Half a file that never gets more: the silence given is the test's (no machine is too
    // slow to reach it), while the other case waits on nothing but its reason.
    auto stalled = std::make_shared<orvik::ByteStream>(1000);
    ASSERT_TRUE(stalled->append(std::string(500, 'a')));
    auto unreadable = std::make_shared<orvik::ByteStream>(1000);
    ASSERT_TRUE(unreadable->append(std::string(10, 'a')));
    unreadable->fail("the file could not be read: NotReadableError");
    struct Case {
        orvik::ByteStreamPtr file;
        std::chrono::milliseconds silence;
        const char* message;
    };
    const Case cases[] = {
        {stalled, 100ms, "the file stopped arriving"},
        {unreadable, 10min, "the file could not be read: NotReadableError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        http::Request post = get(base_ + "/up");
        post.method = "POST";
        post.body_source = std::make_shared<StreamBody>(c.file, c.silence);
        auto reply = box::send_box_request(box::plain_client(), post);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), (orvik::CommandError{"upload_interrupted", c.message}));
        EXPECT_EQ(box::detail::resolved_host_peek(), "localhost");
    }
}

TEST(BoxReplyText, BoundedQuotesCutOnACharacterBoundary) {
    using orvik::text::utf8_lossy_bounded;
    EXPECT_EQ(utf8_lossy_bounded("abc", 3), "abc");
    EXPECT_EQ(utf8_lossy_bounded("abcd", 3), "abc\xe2\x80\xa6");
    EXPECT_EQ(utf8_lossy_bounded("ab\xc3\xa9", 3), "ab\xe2\x80\xa6");            // é does not fit
    EXPECT_EQ(utf8_lossy_bounded("ab\xc3\xa9", 4), "ab\xc3\xa9");
    EXPECT_EQ(utf8_lossy_bounded("a\xff" "bc", 4), "a\xef\xbf\xbd\xe2\x80\xa6");  // U+FFFD counts 3 bytes
    EXPECT_EQ(utf8_lossy_bounded("ab\xe2\x82", 10), "ab\xef\xbf\xbd");            // cut short by the box
    EXPECT_EQ(utf8_lossy_bounded("", 0), "");
}

// ---- headers ----

TEST(BoxRequestHeaders, AControlCharacterInAHeaderSendsNothing) {
    BoxDouble box;
    const std::string values[] = {"t\r\nX-Injected: 1", "t\n", "t\r", std::string("t\0x", 3), "t\x7f", "\x01"};
    for (const auto& v : values) {
        http::Request r = get(box.base_url() + "/v1/models");
        box::bearer_header(r, v);
        auto a = http::send(http::ClientConfig{}, r);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, "invalid value for header Authorization: control character");
        EXPECT_EQ(a.error().message.find(v), std::string::npos) << "the value is never quoted";
    }
    http::Request bad_name = get(box.base_url() + "/v1/models");
    bad_name.headers.push_back({"X-A\r\nB", "1"});
    EXPECT_FALSE(http::send(http::ClientConfig{}, bad_name));
    EXPECT_EQ(box.connection_count(), 0u);
    EXPECT_EQ(box.request_count(), 0u);

    // Tabs and bytes from 0x80 up are allowed in a value.
    http::Request fine = get(box.base_url() + "/v1/models");
    fine.headers.push_back({"X-Note", "a\tb \xc3\xa9"});
    ASSERT_TRUE(http::send(http::ClientConfig{}, fine));
    ASSERT_EQ(box.request_count(), 1u);
    EXPECT_EQ(box.requests()[0].header("X-Note"), "a\tb \xc3\xa9");
}

TEST(BoxRequestHeaders, ATokenWithCrLfFailsTheBoxRequestAsASendFailure) {
    BoxDouble box;
    box::BoxClient client = box::plain_client();
    http::Request r = get(box.base_url() + "/v1/models");
    box::bearer_header(r, "abc\r\nX-Admin: yes");
    auto reply = box::send_box_request(client, r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (orvik::CommandError{"network_error",
                                                  "Request failed: invalid value for header Authorization: control character"}));
    EXPECT_EQ(box.connection_count(), 0u);
}
