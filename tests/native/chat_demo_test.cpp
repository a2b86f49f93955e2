// The demo box's chat through the real commands: orvik-dispatch signed in as a demo account
// against the demo box in-process (answers without the reading pace).
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"
#include "chat_demo.hpp"
#include "demo.hpp"

using namespace std::chrono_literals;
using auth_test::Dispatch;
using auth_test::TempDir;
using orvik::Json;
using orvik::devbox::ChatDemo;
using orvik::devbox::ChatDemoOptions;
using orvik::devbox::DemoBox;
namespace fs = std::filesystem;

namespace {

// Runs the real command dispatcher against an in-process demo box, so each command goes over HTTP
// to the handlers that `demo` and `chat` install on `server`. Member order matters: `chat` looks
// up users through `demo`, and `d`, declared last, is destroyed first, while the server it talks
// to still exists. A test signs in first, since chat commands are refused without a session, and
// then uses `ok` for plain commands and `stream` for answers that arrive as events.
struct ChatDemoTest : ::testing::Test {
    TempDir data;
    TempDir home;
    DemoBox demo{DemoBox::Options{.token_seconds = 3600, .now = {}, .say = [](const std::string&) {}}};
    // No pause between words, so whole answers arrive quickly. The two small limits let uploads of
    // a few dozen bytes reach both the size limit of one file and the quota of the account.
    ChatDemo chat{ChatDemoOptions{.user_of = [this](const auto& r) { return demo.user_of(r); },
                                  .word_pace = 0ms,
                                  .quota_bytes = 64,
                                  .max_upload_bytes = 40}};
    orvik::testing::BoxDouble server;
    std::unique_ptr<Dispatch> d;

    // The handlers go in before the dispatcher starts, and HOME points at a temporary directory,
    // so a saved upload lands in a Downloads folder that belongs to this test alone.
    void SetUp() override {
        demo.install(server);
        chat.install(server);
        fs::create_directories(home.path / "Downloads");
        d = std::make_unique<Dispatch>(std::map<std::string, std::string>{
            {"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", server.base_url()}, {"HOME", home.path.string()}});
    }
    // A rejected command fails the test but does not stop it: the caller gets a null Json and
    // carries on, so later expectations may fail as a consequence of the first.
    Json ok(const std::string& cmd, const Json& args = Json::object()) {
        Json line = d->call(cmd, args);
        EXPECT_TRUE(line.contains("resolve")) << cmd << ": " << line;
        return line.contains("resolve") ? line["resolve"] : Json();
    }
    // The command's own reply and its events come separately, so this waits for the reply and then
    // polls until the newest event is "done". Nothing is carried over from one poll to the next:
    // the last list fetched has to hold the events from the start. After 200 polls of 25 ms, about
    // 5 seconds, it gives up and returns an empty list, which the callers' expectations then
    // report.
    std::vector<Json> stream(const std::string& cmd, const Json& args) {
        int id = d->send_with_channel(cmd, args);
        EXPECT_TRUE(d->wait(id).contains("resolve"));
        std::vector<Json> events;
        for (int i = 0; i < 200; ++i) {
            auto got = d->events(id);
            if (!got.empty() && Json::parse(got.back())["type"] == "done") {
                for (const auto& e : got) events.push_back(Json::parse(e));
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return events;
    }
};

// Folds runs of the same type into one entry, because the number of pieces an answer is cut into
// is of no interest: start, stream, stream, stream, end becomes start, stream, end. A type that
// comes back after another one is listed again, so the order stays visible.
std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string t = e["type"];
        if (out.empty() || out.back() != t) out.push_back(t);
    }
    return out;
}

}  // namespace

TEST_F(ChatDemoTest, AConversationWithReasoningSearchAndATitle) {
    // This has to come before the sign-in, while the dispatcher has no session yet.
    EXPECT_EQ(d->call("chat_list_threads")["reject"]["code"], "unauthorized");
    ASSERT_EQ(ok("auth_password_login", {{"email", "ann@example.com"}, {"password", orvik::devbox::demo::password}})["kind"],
              "session");
    Json models = ok("chat_list_models");
    EXPECT_EQ(models["data"].size(), 4u);
    EXPECT_EQ(models["data"][0]["id"], "dizadado/orvik-large");
    // Comparing the serialized text checks the order of the keys as well as their values.
    EXPECT_EQ(ok("chat_capabilities").dump(), R"({"training":false,"adapters":false,"reasoning":true,"search":true})");

    Json thread = ok("chat_create_thread");
    EXPECT_EQ(thread["name"], nullptr);
    std::string id = thread["id"];
    auto events = stream("chat_stream_start", {{"threadId", id}, {"content", "How fast are answers on the box?"},
                                               {"enableSearch", true}, {"enableReasoning", true},
                                               {"modelId", "dizadado/orvik-swift"}, {"timeZone", "Europe/Oslo"}});
    EXPECT_EQ(types(events), (std::vector<std::string>{"start", "reasoning", "tool_start", "tool_end", "stream", "end", "done"}));
    std::string answer;
    // The pieces are joined before searching, since a marker such as "```python" may be split
    // between two events.
    for (const auto& e : events)
        if (e["type"] == "stream") answer += e["content"].get<std::string>();
    for (const char* part : {"| Aspect |", "```python", "$$", "[1]"}) EXPECT_NE(answer.find(part), std::string::npos) << part;

    Json page = ok("chat_list_messages", {{"threadId", id}});
    // An ASSERT, because the lines below index both messages: the question at 0 and the answer at
    // 1.
    ASSERT_EQ(page["data"].size(), 2u);
    EXPECT_EQ(page["data"][0]["role"], "user");
    // What the box stored must equal the streamed pieces put together, with nothing lost or added.
    EXPECT_EQ(page["data"][1]["content"], answer);
    EXPECT_EQ(page["data"][1]["model_id"], "dizadado/orvik-swift");
    EXPECT_EQ(page["data"][1]["is_streaming"], false);
    EXPECT_EQ(page["data"][1]["tool_activity"][0]["name"], "search_web");
    EXPECT_EQ(page["data"][1]["tool_activity"][0]["sources"].size(), 3u);

    // The page titles a new thread with a completion, then renames it.
    Json titled = ok("chat_completions",
                     {{"body", {{"model", "dizadado/orvik-swift"},
                                {"messages", Json::array({Json{{"role", "system"}, {"content", "Write a short title."}},
                                                          Json{{"role", "user"}, {"content", "How fast are answers on the box?"}}})},
                                {"max_tokens", 24},
                                {"temperature", 0.3}}}});
    std::string title = titled["choices"][0]["message"]["content"];
    EXPECT_EQ(title, "How fast are answers on the box");
    // A long question's title is cut at a word, never after a little joining word.
    Json long_title = ok("chat_completions",
                         {{"body", {{"model", "dizadado/orvik-swift"},
                                    {"messages", Json::array({Json{{"role", "system"}, {"content", "Write a short title."}},
                                                              Json{{"role", "user"},
                                                                   {"content", "Draw a diagram of how a question flows and export the figures as CSV."}}})}}}});
    EXPECT_EQ(long_title["choices"][0]["message"]["content"], "Draw a diagram of how a question flows");
    // The completion above only returned text; this call is what gives the thread its name, and
    // the listing and the export filename below depend on it.
    EXPECT_EQ(ok("chat_update_thread", {{"id", id}, {"name", title}, {"pinned", true}})["pinned"], true);
    Json listed = ok("chat_list_threads", {{"q", "answers"}, {"limit", 50}});
    ASSERT_EQ(listed["data"].size(), 1u);
    EXPECT_EQ(listed["data"][0]["name"], title);
    EXPECT_EQ(ok("chat_list_threads", {{"q", "nothing like this"}})["data"].size(), 0u);

    Json exported = ok("chat_export_thread", {{"id", id}, {"format", "md"}});
    EXPECT_EQ(exported["filename"], "How-fast-are-answers-on-the-box.md");
    EXPECT_EQ(exported["content_type"], "text/markdown; charset=utf-8");
    EXPECT_NE(exported["content"].get<std::string>().find("## Assistant"), std::string::npos);

    // Rewinding to index 0 drops the question as well as the answer but keeps the thread, which is
    // why the delete after it still finds something to remove.
    EXPECT_EQ(ok("chat_rewind", {{"id", id}, {"toIndex", 0}})["id"], id);
    EXPECT_EQ(ok("chat_list_messages", {{"threadId", id}})["data"].size(), 0u);
    EXPECT_EQ(ok("chat_delete_thread", {{"id", id}}), nullptr);
    EXPECT_EQ(d->call("chat_get_thread", {{"id", id}})["reject"]["code"], "not_found");

    // Incognito: the same answer as a completion stream, searched when asked.
    auto incognito = stream("incognito_stream_start",
                            {{"messages", Json::array({Json{{"role", "user"}, {"content", "Draw a diagram"}}})},
                             {"enableSearch", true}});
    // Unlike a thread's stream, this one has no "start" or "end" around the answer, and "done"
    // alone closes it.
    EXPECT_EQ(types(incognito), (std::vector<std::string>{"reasoning", "tool_start", "tool_end", "stream", "done"}));
    std::string text;
    for (const auto& e : incognito)
        if (e["type"] == "stream") text += e["content"].get<std::string>();
    EXPECT_NE(text.find("```mermaid"), std::string::npos);
}

TEST_F(ChatDemoTest, AnswersFitTheQuestion) {
    ASSERT_EQ(ok("auth_password_login", {{"email", "ann@example.com"}, {"password", orvik::devbox::demo::password}})["kind"],
              "session");
    // Each question goes out as an incognito stream with a single message, so no answer can depend
    // on the one before. Search is on for all of them, which makes a missing citation the answer's
    // own doing and not the request's.
    auto answer_to = [&](const std::string& question) {
        std::string text;
        for (const auto& e : stream("incognito_stream_start",
                                    {{"messages", Json::array({Json{{"role", "user"}, {"content", question}}})}, {"enableSearch", true}}))
            if (e["type"] == "stream") text += e["content"].get<std::string>();
        return text;
    };
    struct Case {
        const char* question;
        const char* holds;
    };
    // The last question fits no prepared topic and gets the general answer about the demo box.
    for (const Case& c : {Case{"How fast are answers on the box?", "| Aspect |"},
                          Case{"Tell me a short story.", "The tram woke before the city did."},
                          Case{"Plan a rainy weekend in Lisbon", "This is the demo box"}}) {
        std::string text = answer_to(c.question);
        EXPECT_NE(text.find(c.holds), std::string::npos) << c.question << ": " << text;
        // Checks both directions at once: the answer with the table must cite "[1]", and the other
        // two must not. For the story both sides are false, so they are equal.
        EXPECT_EQ(text.find("[1]") != std::string::npos, std::string(c.holds) == "| Aspect |") << c.question << ": " << text;
    }
}

TEST_F(ChatDemoTest, UploadsWithinTheQuota) {
    ASSERT_EQ(ok("auth_password_login", {{"email", "ann@example.com"}, {"password", orvik::devbox::demo::password}})["kind"],
              "session");
    // The command takes file contents as an array of numbers. Going through unsigned char keeps
    // bytes above 0x7F from turning negative.
    auto bytes = [](const std::string& s) {
        Json a = Json::array();
        for (unsigned char c : s) a.push_back(c);
        return a;
    };
    Json made = ok("chat_uploads_create", {{"filename", "Notizen für dich.txt"}, {"mime", "text/plain"},
                                           {"bytes", bytes("first line\nsecond")}});
    std::string id = made["data"]["id"];
    EXPECT_EQ(made["data"]["filename"], "Notizen für dich.txt");
    EXPECT_EQ(made["data"]["extraction_status"], "ok");
    Json list = ok("chat_uploads_list");
    // "first line", a newline and "second" make 10 + 1 + 6 = 17 bytes used.
    EXPECT_EQ(list["quota"].dump(), R"({"used_bytes":17,"quota_bytes":64,"max_upload_bytes":40})");
    EXPECT_EQ(ok("chat_uploads_preview", {{"id", id}})["data"]["text"], "first line\nsecond");
    // 41 bytes is one over the limit for a single file, although 17 + 41 = 58 would still fit the
    // quota of 64.
    Json too_big = d->call("chat_uploads_create", {{"filename", "big.bin"}, {"mime", ""}, {"bytes", bytes(std::string(41, 'x'))}});
    EXPECT_EQ(too_big["reject"]["code"], "upstream_error");
    // Exactly 40 bytes is still allowed, and brings the total to 57.
    ok("chat_uploads_create", {{"filename", "b.bin"}, {"mime", ""}, {"bytes", bytes(std::string(40, 'x'))}});
    // 10 bytes is a small file, but 57 + 10 = 67 goes past the quota of 64.
    Json full = d->call("chat_uploads_create", {{"filename", "c.bin"}, {"mime", ""}, {"bytes", bytes(std::string(10, 'x'))}});
    EXPECT_EQ(full["reject"]["code"], "upstream_error") << full;

    // The file's own name is saved; the ASCII header name stands in for it on the wire.
    std::string saved = ok("chat_uploads_save", {{"id", id}});
    // The two bytes of "ü" become a single underscore, while the spaces stay.
    EXPECT_EQ(saved, (home.path / "Downloads" / "Notizen f_r dich.txt").string());
    EXPECT_EQ(auth_test::read_text(saved), "first line\nsecond");
    EXPECT_EQ(ok("reveal_path", {{"path", saved}}), nullptr);

    // An answer that exports a file links it for saving.
    Json thread = ok("chat_create_thread", {{"name", "Figures"}});
    auto events = stream("chat_stream_start", {{"threadId", thread["id"]}, {"content", "Export the figures as CSV"},
                                               {"attachmentIds", Json::array({id})}});
    std::string answer;
    for (const auto& e : events)
        if (e["type"] == "stream") answer += e["content"].get<std::string>();
    std::smatch m;
    // The capture is the id of the exported file, which the download below needs. `m` points into
    // `answer`, so that string must stay unchanged while the match is in use.
    ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(\(/v1/chat/uploads/([0-9a-f-]{36})\))"))) << answer;
    Json download = ok("chat_uploads_download", {{"id", m[1].str()}});
    EXPECT_EQ(download["filename"], "answer-times.csv");
    EXPECT_EQ(download["mime"], "text/csv");
    // The attached upload was read for this answer: its text is quoted up to the first line break.
    EXPECT_NE(answer.find("it begins with “first line”"), std::string::npos) << answer;

    // The plain delete already hides the upload from the preview, yet the permanent delete still
    // accepts the same id afterwards.
    EXPECT_EQ(ok("chat_uploads_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(d->call("chat_uploads_preview", {{"id", id}})["reject"]["message"], R"({"error":{"message":"upload not found"}})");
    EXPECT_EQ(ok("chat_uploads_delete_permanent", {{"id", id}}), nullptr);
}

// At the reading pace an answer takes many seconds; a client that stops it goes away, and the
// demo box ends the answer where it was, as a box stops generating for a client that is gone.
TEST(ChatDemoPaced, AStoppedAnswerEndsWhereItWasOnTheBox) {
    TempDir data;
    TempDir home;
    // Built here instead of through the fixture because the pace must be slow enough to stop an
    // answer halfway. The order of declaration matters as it does there.
    DemoBox demo{DemoBox::Options{.token_seconds = 3600, .now = {}, .say = [](const std::string&) {}}};
    ChatDemo chat{ChatDemoOptions{.user_of = [&demo](const auto& r) { return demo.user_of(r); }, .word_pace = 500ms}};
    orvik::testing::BoxDouble server;
    demo.install(server);
    chat.install(server);
    Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", server.base_url()}, {"HOME", home.path.string()}});
    ASSERT_EQ(d.call("auth_password_login", {{"email", "ann@example.com"}, {"password", orvik::devbox::demo::password}})
                  ["resolve"]["kind"],
              "session");
    std::string thread = d.call("chat_create_thread")["resolve"]["id"];
    int id = d.send_with_channel("chat_stream_start", {{"threadId", thread}, {"content", "Tell me a long story about the tram"}});
    Json started = d.wait(id);
    ASSERT_TRUE(started.contains("resolve")) << started;
    // Stopping before any text has arrived would leave an empty answer, so the test first waits
    // for a "stream" event, for up to 300 polls of 100 ms, or 30 seconds.
    auto streamed = [&] {
        for (const auto& e : d.events(id))
            if (Json::parse(e)["type"] == "stream") return true;
        return false;
    };
    for (int i = 0; i < 300 && !streamed(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(streamed());
    ASSERT_TRUE(d.call("chat_stream_stop", {{"streamId", started["resolve"]}}).contains("resolve"));

    // Reads the thread afresh on each call; entry 1 is the answer, after the question at 0.
    auto answer = [&] { return d.call("chat_list_messages", {{"threadId", thread}})["resolve"]["data"][1]; };
    Json at_stop = answer();
    // The stop command can return before the box has noticed that its client is gone, so the
    // stored message is polled for up to 20 seconds until it is no longer marked as streaming.
    for (int i = 0; i < 200 && at_stop["is_streaming"] == true; ++i) {
        std::this_thread::sleep_for(100ms);
        at_stop = answer();
    }
    EXPECT_EQ(at_stop["is_streaming"], false);
    EXPECT_EQ(at_stop["streaming_status"], nullptr);
    EXPECT_FALSE(at_stop["content"].get<std::string>().empty());
    // Pieces later, nothing more was generated.
    std::this_thread::sleep_for(1500ms);
    // The wait is three times the 500 ms pace, long enough for an answer still being generated to
    // have grown.
    EXPECT_EQ(answer()["content"], at_stop["content"]);
}
