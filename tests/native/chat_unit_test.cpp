// The pieces of the chat commands: line rules, chunks, the line reader, media types and
// charsets, saving into a folder, the registry, and the stream worker with a short silence limit.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "box_double.hpp"
#include "box_transport/chat.hpp"
#include "box_transport/media_type.hpp"
#include "chat_stream/events.hpp"
#include "chat_stream/worker.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using namespace orvik;
using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using BoxReply = orvik::testing::Reply;
using orvik::testing::sse_data;
using orvik::testing::sse_event;
using orvik::testing::StreamEnd;
namespace fs = std::filesystem;

namespace {

// Feeds the lines to the chat rule; the events it completes, compact.
std::vector<std::string> chat_events(const std::vector<std::string>& lines) {
    streams::ChatEventAssembler a;
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (auto e = a.line(l)) out.push_back(dump_compact(*e));
    return out;
}

std::vector<std::string> chunk_events(const std::string& chunk) {
    std::vector<std::string> out;
    for (const auto& e : streams::chunk_to_events(Json::parse(chunk))) out.push_back(dump_compact(e));
    return out;
}

using S = std::vector<std::string>;

}  // namespace

TEST(ChatRule, NamedEventsBecomeMessages) {
    struct Case {
        const char* label;
        S lines;
        S events;
    };
    const std::vector<Case> cases = {
        {"stream", {"event: stream", R"(data: {"content":"a","message_id":"m"})", ""}, {R"({"content":"a","message_id":"m","type":"stream"})"}},
        {"own type overwritten", {"event: reasoning", R"(data: {"type":"stream","x":1})", ""}, {R"({"type":"reasoning","x":1})"}},
        {"no name", {R"(data: {"x":1})", ""}, {}},
        {"name, then no data", {R"(data: {"x":1})", "", "event: start", ""}, {}},
        {"unknown name", {"event: ping", R"(data: {"x":1})", ""}, {}},
        {"last data counts", {"event: stream", R"(data: {"n":1})", R"(data: {"n":2})", ""}, {R"({"n":2,"type":"stream"})"}},
        {"[DONE] is not JSON", {"event: stream", "data: [DONE]", ""}, {}},
        {"no space after event:", {"event:stream", R"(data: {"x":1})", ""}, {}},
        {"no space after data:", {"event: stream", R"(data:{"x":1})", ""}, {}},
        {"not an object", {"event: stream", "data: 5", ""}, {}},
        {"repeated prefixes, blanks", {"event: event:  done  ", "data: data: {} ", ""}, {R"({"type":"done"})"}},
        {"comments and fields ignored", {": hi", "event: end", "id: 1", "retry: 5", R"(data: {"message_id":"m"})", " ", ""},
         {R"({"message_id":"m","type":"end"})"}},
        {"name and data cleared", {"event: end", R"(data: {"a":1})", "", R"(data: {"b":1})", ""}, {R"({"a":1,"type":"end"})"}},
        {"nested keys ascending", {"event: tool_end", R"(data: {"z":{"b":1,"a":[{"d":1,"c":2}]},"a":0})", ""},
         {R"({"a":0,"type":"tool_end","z":{"a":[{"c":2,"d":1}],"b":1}})"}},
        {"case matters", {"event: Done", "data: {}", ""}, {}},
        {"no closing empty line", {"event: done", "data: {}"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_events(c.lines), c.events) << c.label;
}

TEST(CompletionRule, ChunksBecomeEvents) {
    struct Case {
        const char* chunk;
        S events;
    };
    const std::vector<Case> cases = {
        {R"({"orvik_tool":{"event":"end","call_id":"c1","duration_seconds":1.5,"blocked":true}})",
         {R"({"duration_seconds":1.5,"tool_call_id":"c1","type":"tool_end"})"}},
        {R"({"orvik_tool":{"event":"start","call_id":null,"name":"n","detail":"d","sources":[{"url":"u","title":"t"}]}})",
         {R"({"detail":"d","sources":[{"title":"t","url":"u"}],"tool_call_id":null,"tool_name":"n","type":"tool_start"})"}},
        {R"({"orvik_tool":{"event":"progress"},"choices":[{"delta":{"content":"x"}}]})", {}},
        {R"({"orvik_tool":"start","choices":[{"delta":{"content":"x"}}]})", {}},
        {R"({"orvik_tool":{"event":1}})", {}},
        {R"({"choices":[{"delta":{"reasoning":"a","content":"b"}}]})",
         {R"({"reasoning_content":"a","type":"reasoning"})", R"({"content":"b","type":"stream"})"}},
        {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"a"}}]})", {}},
        {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"a","content":""}}]})", {}},
        {R"({"choices":[{"index":0},{"delta":{"content":"x"}},{"delta":{"content":"y","reasoning_content":"r"}}]})",
         {R"({"content":"x","type":"stream"})", R"({"reasoning_content":"r","type":"reasoning"})", R"({"content":"y","type":"stream"})"}},
        {R"({"choices":{"delta":{"content":"x"}}})", {}},
        {R"([{"choices":[]}])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(chunk_events(c.chunk), c.events) << c.chunk;

    EXPECT_TRUE(streams::completion_line("data: [DONE]").done);
    EXPECT_TRUE(streams::completion_line("data:   [DONE]  ").done);
    EXPECT_FALSE(streams::completion_line("data:[DONE]").done);
    EXPECT_TRUE(streams::completion_line("data: ").events.empty());
    EXPECT_TRUE(streams::completion_line("data: {bad").events.empty());
    EXPECT_EQ(streams::completion_line(R"(data: {"choices":[{"delta":{"content":"x"}}]})").events.size(), 1u);
    EXPECT_EQ(streams::reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(streams::reason_phrase(599), "<unknown status code>");
}

TEST(LineReader, LinesEndsAndErrors) {
    std::vector<std::string> got;
    auto take = [&](std::string_view l) {
        got.emplace_back(l);
        return true;
    };
    streams::LineReader r(16);
    EXPECT_EQ(r.feed("a\r\nb", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.feed("c\n\nd\r\r\n", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.feed("last\r", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.finish(take), streams::LineReader::Status::More);
    EXPECT_EQ(got, (S{"a", "bc", "", "d\r", "last\r"}));

    streams::LineReader bad;
    EXPECT_EQ(bad.feed("ok\n\xff\xfe\nnever\n", take), streams::LineReader::Status::Error);
    EXPECT_EQ(got.back(), "ok");
    streams::LineReader long_line(16);
    EXPECT_EQ(long_line.feed(std::string(10, 'x'), take), streams::LineReader::Status::More);
    EXPECT_EQ(long_line.feed(std::string(10, 'x') + "\n", take), streams::LineReader::Status::Error);
    streams::LineReader stop;
    EXPECT_EQ(stop.feed("a\nb\n", [](std::string_view) { return false; }), streams::LineReader::Status::Stopped);
}

TEST(MediaType, ParsedAndDecoded) {
    auto m = box::parse_media_type("Text/Plain ; Charset=\"ISO-8859-1\";format=flowed");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->text(), "text/plain; charset=ISO-8859-1; format=flowed");
    for (const char* bad : {"", "text", "text/", "/plain", "text/plain;", "text/plain; a", "te xt/plain", "text/plain; a=\"b",
                            "text/plain; a=b c"})
        EXPECT_FALSE(box::parse_media_type(bad).has_value()) << bad;
    EXPECT_EQ(box::decode_body("\xe9\x80\x81", "text/plain; charset=latin1"), "é€\xc2\x81");
    EXPECT_EQ(box::decode_body("\xe9", "text/plain; charset=us-ascii"), "é");
    EXPECT_EQ(box::decode_body("\xc1\xe0", "text/plain; charset=iso-8859-2"), "Áŕ");
    EXPECT_EQ(box::decode_body("\xef\xbb\xbfok", "text/plain; charset=latin1"), "ok");  // the BOM decides
    EXPECT_EQ(box::decode_body(std::string("\0h\0i", 4), "text/plain; charset=utf-16be"), "hi");
    EXPECT_EQ(box::decode_body(std::string("h\0\x3d\xd8", 4), "text/plain; charset=utf-16"), "h\xef\xbf\xbd");
    EXPECT_EQ(box::decode_body("a\xffz", std::nullopt), "a\xef\xbf\xbdz");
    EXPECT_EQ(box::decode_body("\x82\xa0", "text/plain; charset=shift_jis"), "\xe3\x81\x82");
}

TEST(SaveIntoFolder, BaseNamesAndNumberedNames) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"reports/q3.pdf", "q3.pdf"}, {"../../etc/hosts", "hosts"}, {"", "download"}, {"..", "download"},
        {"a/..", "download"},         {"a/b/", "b"},                {"./", "download"}, {"a/.", "a"},
        {"/", "download"},            {"x\\y", "x\\y"},
    };
    for (const auto& [in, want] : names) EXPECT_EQ(box::save_base_name(in), want) << in;

    orvik::testing::PrivateDir dir("orvik-save");
    const std::string folder = dir.path().string();
    auto save = [&](const std::string& base) {
        auto r = box::save_into(folder, base, "x");
        return r ? fs::path(*r).filename().string() : r.error().code + ": " + r.error().message;
    };
    EXPECT_EQ(save("notes"), "notes");
    EXPECT_EQ(save("notes"), "notes (1)");
    EXPECT_EQ(save("a."), "a.");
    EXPECT_EQ(save("a."), "a (1).");
    EXPECT_EQ(save("x.tar.gz"), "x.tar.gz");
    EXPECT_EQ(save("x.tar.gz"), "x.tar (1).gz");
    for (int n = 1; n <= 999; ++n) std::ofstream(dir.path() / ("full (" + std::to_string(n) + ").txt"));
    std::ofstream(dir.path() / "full.txt");
    EXPECT_EQ(save("full.txt"),
              "save_failed: Failed to save file: every name from \"full (1).txt\" to \"full (999).txt\" is taken");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "notes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077 & ~::umask(::umask(0)), st.st_mode & 0077);
}

TEST(SaveIntoFolder, TheHomeFolderFallsBackToTheUserDatabase) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/some/home/", 1);
    EXPECT_EQ(*box::downloads_folder(), "/some/home/Downloads");
    ::unsetenv("HOME");
    auto fallback = box::downloads_folder();
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    EXPECT_TRUE(fallback->ends_with("/Downloads")) << *fallback;
    EXPECT_GT(fallback->size(), std::string("/Downloads").size());
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(StreamRegistry, RegisterStopAndUnregister) {
    StreamRegistry r;
    StreamRegistry same = r;
    CancelFlag a = r.register_stream("a");
    CancelFlag replaced = r.register_stream("b");
    CancelFlag b = same.register_stream("b");
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(r.stop("b"));
    EXPECT_TRUE(b->load());
    EXPECT_FALSE(replaced->load());
    EXPECT_FALSE(r.stop("b"));
    r.unregister_stream("a");
    r.unregister_stream("a");
    EXPECT_FALSE(a->load());
    EXPECT_EQ(same.size(), 0u);
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(new_stream_id());
    EXPECT_EQ(ids.size(), 100u);
}

// ---- the worker, in process, with a silence limit of one second ----

namespace {

class Collect final : public Channel {
public:
    bool send(const Json& message) override {
        std::lock_guard lock(mutex_);
        got_.push_back(dump_compact(message));
        return false;  // the page has gone: the worker reads on all the same
    }
    S got() const {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    mutable std::mutex mutex_;
    S got_;
};

struct Worker {
    std::shared_ptr<Collect> channel = std::make_shared<Collect>();
    StreamRegistry registry;
    CancelFlag cancel;
    std::thread worker;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds took{0};

    Worker(const BoxDouble& box, const std::string& path, streams::LineRule rule, streams::OnStop on_stop) {
        cancel = registry.register_stream("s1");
        streams::StreamJob job;
        job.url = box.base_url() + path;
        job.token = "T";
        job.stream_id = "s1";
        job.client = box::plain_client(1000ms);
        job.channel = channel;
        job.registry = registry;
        job.cancel = cancel;
        job.rule = std::move(rule);
        job.on_stop = on_stop;
        worker = std::thread([this, job = std::move(job)]() mutable {
            streams::run_stream(std::move(job));
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        });
    }
    void join() { worker.join(); }
};

}  // namespace

TEST(StreamWorker, SlowLinesLiveAndSilenceEndsWithAnError) {
    BoxDouble box;
    std::vector<Chunk> slow{{0ms, sse_event("start", R"({"message_id":"m"})")}};
    for (int i = 0; i < 6; ++i) slow.push_back({300ms, sse_event("stream", R"({"content":"x","message_id":"m"})")});
    slow.push_back({0ms, sse_event("done", "{}")});
    box.on("POST", "/slow", BoxReply::sse(slow));
    box.on("POST", "/silent", BoxReply::sse({{0ms, sse_event("start", R"({"message_id":"m"})")},
                                          {1600ms, sse_event("end", R"({"message_id":"m"})")}}));
    Worker a(box, "/slow", streams::chat_rule(), streams::OnStop::SendDone);
    Worker b(box, "/silent", streams::chat_rule(), streams::OnStop::SendDone);
    a.join();
    b.join();
    EXPECT_EQ(a.channel->got().size(), 8u);
    EXPECT_EQ(b.channel->got(), (S{R"({"message_id":"m","type":"start"})",
                                   R"({"error":"Request failed: operation timed out while reading the reply","error_code":"transport","type":"error"})"}));
    EXPECT_GE(b.took, 1000ms);
    EXPECT_EQ(a.registry.size(), 0u);
    EXPECT_EQ(b.registry.size(), 0u);
}

TEST(StreamWorker, AStopDuringSilenceIsNoticedAtTheReadError) {
    BoxDouble box;
    box.on("POST", "/held", BoxReply::sse({{0ms, sse_event("start", R"({"message_id":"m"})")}}, StreamEnd::hold));
    box.on("POST", "/completion", BoxReply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")}}, StreamEnd::hold));
    Worker chat(box, "/held", streams::chat_rule(), streams::OnStop::SendDone);
    Worker incognito(box, "/completion", streams::completion_rule(), streams::OnStop::Silent);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(chat.registry.stop("s1"));
    EXPECT_TRUE(incognito.registry.stop("s1"));
    chat.join();
    incognito.join();
    EXPECT_EQ(chat.channel->got(), (S{R"({"message_id":"m","type":"start"})", R"({"type":"done"})"}));
    EXPECT_EQ(incognito.channel->got(), (S{R"({"content":"x","type":"stream"})"}));
    box.release_held();
}

TEST(StreamWorker, AStopBeforeTheStatusKeepsTheErrorEvent) {
    BoxDouble box;
    box.on("POST", "/late", BoxReply::text(503, "later").with_delay(300ms));
    box.on("POST", "/done", BoxReply::sse({{0ms, sse_data("[DONE]")}, {0ms, sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")}}));
    Worker late(box, "/late", streams::chat_rule(), streams::OnStop::SendDone);
    late.registry.stop("s1");
    Worker done(box, "/done", streams::completion_rule(), streams::OnStop::Silent);
    late.join();
    done.join();
    EXPECT_EQ(late.channel->got(), (S{R"({"error":"HTTP 503 Service Unavailable: later","error_code":"upstream_error","type":"error"})"}));
    EXPECT_EQ(done.channel->got(), (S{R"({"type":"done"})"}));
}

TEST(StreamWorker, AnErrorBodyIsQuotedBounded) {
    BoxDouble box;
    box.on("POST", "/big", BoxReply::text(500, std::string(100000, 'e')));
    box.on("POST", "/endless", BoxReply::endless(502));
    Worker big(box, "/big", streams::chat_rule(), streams::OnStop::SendDone);
    Worker endless(box, "/endless", streams::chat_rule(), streams::OnStop::SendDone);
    big.join();
    endless.join();
    ASSERT_EQ(big.channel->got().size(), 1u);
    EXPECT_LT(big.channel->got()[0].size(), 4200u);
    EXPECT_NE(big.channel->got()[0].find("…"), std::string::npos);
    ASSERT_EQ(endless.channel->got().size(), 1u);
    EXPECT_NE(endless.channel->got()[0].find("…"), std::string::npos);  // quoted from its start, never read on
}
