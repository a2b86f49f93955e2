// Threads, messages, models, completions, the account record and capabilities end to end:
// orvik-dispatch, signed in, against the box double; replies compared byte for byte.
#include <chrono>

#include "chat_fixture.hpp"

using namespace std::chrono_literals;
using namespace chat_test;

namespace {

// Built to differ from the expected answer: "pinned" comes first and "unknown" is no field of a
// thread. A reply copied straight through from the box would therefore fail the comparison with
// kThreadOut.
const std::string kThread =
    R"({"pinned":true,"id":"t1","user_id":"u1","organization_id":"o1","name":"Plans","summary":"s","tags":["a","b"],)"
    R"("metadata":{"z":1,"a":[true,null]},"space_id":"sp","summary_updated_at":"2024-05-01T10:00:00Z",)"
    R"("created_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-02T09:00:00Z","unknown":{"x":1}})";
// What kThread becomes: "pinned" moves to the end and "unknown" is dropped, while "metadata" is
// free-form and keeps its own order, "z" before "a". Sorting the nested keys would break this
// comparison.
const std::string kThreadOut =
    R"({"id":"t1","user_id":"u1","organization_id":"o1","name":"Plans","summary":"s","tags":["a","b"],)"
    R"("metadata":{"z":1,"a":[true,null]},"space_id":"sp","summary_updated_at":"2024-05-01T10:00:00Z",)"
    R"("created_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-02T09:00:00Z","pinned":true})";
// Only what is required: the rest is written as null, pinned as false.
const std::string kBare =
    R"({"id":"t2","user_id":"u1","tags":[],"metadata":null,"created_at":"c","updated_at":"u"})";
// The null of "metadata" is the one kBare sends, not a filled-in default: a record that leaves the
// key out is refused, as the "no metadata" row further down shows.
const std::string kBareOut =
    R"({"id":"t2","user_id":"u1","organization_id":null,"name":null,"summary":null,"tags":[],"metadata":null,)"
    R"("space_id":null,"summary_updated_at":null,"created_at":"c","updated_at":"u","pinned":false})";

// Puts one record in the envelope that single-thread replies come in. The commands answer with the
// record alone, so "meta" must not show up in any expected text. List replies are built by hand
// instead, since their "data" is an array with "next_cursor" beside it.
std::string wrap(const std::string& record) { return R"({"data":)" + record + R"(,"meta":{"v":1}})"; }

}  // namespace

// Works in two passes: first the answers of the commands, then the box's log of what was sent. The
// second pass matches by position, so the order of the calls is part of the test.
TEST_F(ChatScenario, ThreadRepliesAreWrittenInTheirFieldOrder) {
    // Registered without a query, yet it also serves the calls below that add "q", "cursor" or
    // "limit". The query is checked later, in the recorded target.
    box.on("GET", "/v1/chat/threads", Reply::json(200, R"({"data":[)" + kThread + "," + kBare + R"(],"next_cursor":"n2"})"));
    box.on("GET", "/v1/chat/threads/t1", Reply::json(200, wrap(kThread)));
    box.on("POST", "/v1/chat/threads", Reply::json(201, wrap(kBare)));
    box.on("PUT", "/v1/chat/threads/t1", Reply::json(200, wrap(kThread)));
    box.on("POST", "/v1/chat/threads/t1/rewind", Reply::json(200, wrap(kBare)));
    box.on("POST", "/v1/chat/threads/t1/generate-title", Reply::json(200, wrap(kThread)));
    box.on("DELETE", "/v1/chat/threads/t1", Reply::empty(204));
    // A plain text body on an error status: its text becomes the message, and 404 becomes the code
    // "not_found".
    box.on("DELETE", "/v1/chat/threads/gone", Reply::text(404, "no such thread"));
    auto d = signed_in();

    EXPECT_EQ(resolved_text(d->call("chat_list_threads")), R"({"data":[)" + kThreadOut + "," + kBareOut + R"(],"next_cursor":"n2"})");
    EXPECT_EQ(resolved_text(d->call("chat_list_threads", {{"q", "a b&c"}, {"limit", 50}})).substr(0, 9), R"({"data":[)");
    d->call("chat_list_threads", {{"cursor", "x"}, {"limit", 50}});
    // An empty string is a value and is sent as "?q=", while null counts as not given and leaves
    // no trace in the query.
    d->call("chat_list_threads", {{"q", ""}, {"cursor", nullptr}});
    // The query is escaped byte by byte: "ü" is the two UTF-8 bytes C3 BC, so "ü/?" becomes
    // "%C3%BC%2F%3F". A space, as in "a b&c" above, becomes "+".
    d->call("chat_list_threads", {{"q", "ü/?"}});
    EXPECT_EQ(resolved_text(d->call("chat_get_thread", {{"id", "t1"}})), kThreadOut);
    EXPECT_EQ(resolved_text(d->call("chat_create_thread")), kBareOut);
    d->call("chat_create_thread", {{"name", ""}});
    EXPECT_EQ(resolved_text(d->call("chat_update_thread", {{"id", "t1"}, {"pinned", false}})), kThreadOut);
    d->call("chat_update_thread", {{"id", "t1"}, {"name", "N"}, {"pinned", true}});
    // A null name is left out of the body, which is then "{}". The box is not asked to clear the
    // name.
    d->call("chat_update_thread", {{"id", "t1"}, {"name", nullptr}});
    // The argument is "toIndex" but the box gets "to_index", and a negative index is passed on as
    // it is.
    EXPECT_EQ(resolved_text(d->call("chat_rewind", {{"id", "t1"}, {"toIndex", -1}})), kBareOut);
    EXPECT_EQ(resolved_text(d->call("chat_generate_title", {{"id", "t1"}})), kThreadOut);
    // The 204 carries no body, and the command answers null.
    EXPECT_EQ(resolved(d->call("chat_delete_thread", {{"id", "t1"}})), nullptr);
    EXPECT_EQ(rejected(d->call("chat_delete_thread", {{"id", "gone"}})), error_json("not_found", "no such thread"));

    struct Sent {
        std::string method, target, body;
    };
    // One row for each call above, in the same order. A call added, removed or moved there needs
    // the same change here, or every later row is compared with the wrong request.
    std::vector<Sent> want = {
        {"GET", "/v1/chat/threads", ""},
        {"GET", "/v1/chat/threads?q=a+b%26c&limit=50", ""},
        {"GET", "/v1/chat/threads?cursor=x&limit=50", ""},
        {"GET", "/v1/chat/threads?q=", ""},
        {"GET", "/v1/chat/threads?q=%C3%BC%2F%3F", ""},
        {"GET", "/v1/chat/threads/t1", ""},
        {"POST", "/v1/chat/threads", "{}"},
        {"POST", "/v1/chat/threads", R"({"name":""})"},
        {"PUT", "/v1/chat/threads/t1", R"({"pinned":false})"},
        {"PUT", "/v1/chat/threads/t1", R"({"name":"N","pinned":true})"},
        {"PUT", "/v1/chat/threads/t1", "{}"},
        {"POST", "/v1/chat/threads/t1/rewind", R"({"to_index":-1})"},
        {"POST", "/v1/chat/threads/t1/generate-title", ""},
        {"DELETE", "/v1/chat/threads/t1", ""},
        {"DELETE", "/v1/chat/threads/gone", ""},
    };
    auto reqs = box.requests();
    // Must stop the test on a mismatch: the loop indexes reqs by the size of want and would read
    // past the end of a shorter log.
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reqs[i].method, want[i].method) << i;
        EXPECT_EQ(reqs[i].target, want[i].target) << i;
        EXPECT_EQ(reqs[i].body, want[i].body) << i;
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer A1") << i;
        // The header goes with the body. An empty object still counts as one, so creating a thread
        // without arguments has a content type, while generate-title is a POST with neither.
        EXPECT_EQ(reqs[i].header("Content-Type"), want[i].body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
            << i;
    }
    // Bad arguments are rejected with a bare string, not with the code and message object used for
    // failures of the box. The call comes after the log was copied, so it needs no row in want.
    EXPECT_EQ(rejected(d->call("chat_rewind", {{"id", "t1"}, {"toIndex", 2.5}})),
              Json("invalid args `toIndex` for command `chat_rewind`: invalid type: floating point `2.5`, expected i64"));
}

// A delete or a revoke is answered by its status: a 2xx body that promises 1000 bytes and
// stalls after 2, or one that sends nothing and stays open (chunked, or without a length), is
// never waited for. The waits for a body read at once are raised far beyond the test's own
// wait, so only a command that reads no body can answer while the box holds.
TEST_F(ChatScenario, DeletesAndTheRevokeAnswerWithoutWaitingForTheBody) {
    Reply by_length;
    by_length.status = 200;
    by_length.headers = {{"Content-Length", "1000"}};
    by_length.stream = std::vector<Chunk>{{0ms, "{}"}};
    by_length.chunked = false;
    by_length.stream_end = StreamEnd::hold;
    // Each variant is copied from the one before and then changed, so the order of these lines
    // matters: "chunked" starts from the reply whose header and first piece are already gone and
    // differs from it in one flag.
    Reply no_length = by_length;
    no_length.headers.clear();
    no_length.stream = std::vector<Chunk>{};
    Reply chunked = no_length;
    chunked.chunked = true;
    struct Case {
        const char* cmd;
        Json args;
        const char* target;
    };
    // The six targets are all different, so the check on the last request also shows that each
    // command built its own path from its own argument names.
    const std::vector<Case> cases = {
        {"chat_delete_thread", {{"id", "t1"}}, "/v1/chat/threads/t1"},
        {"chat_uploads_delete", {{"id", "u1"}}, "/v1/chat/uploads/u1"},
        {"chat_uploads_delete_permanent", {{"id", "u1"}}, "/v1/chat/uploads/u1/permanent"},
        {"account_revoke_api_key", {{"keyId", "k1"}}, "/v1/me/api-keys/k1"},
        {"skills_delete_own", {{"name", "n1"}}, "/v1/me/skills/n1"},
        {"skills_delete_own_resource", {{"name", "n1"}, {"resourceId", "r1"}}, "/v1/me/skills/n1/resources/r1"},
    };
    auto d = signed_in({{"ORVIK_TEST_BODY_TIMEOUT_MS", "600000"}, {"ORVIK_TEST_BODY_SILENCE_MS", "600000"}});
    for (const Reply* stalled : {&by_length, &no_length, &chunked}) {
        // The label is found by comparing addresses, which is why the loop runs over pointers to
        // the three locals and not over copies.
        SCOPED_TRACE(stalled == &by_length ? "by length" : stalled == &chunked ? "chunked" : "no length");
        // The same six targets are registered again in each round, so the new stalled reply has to
        // take the place of the previous one.
        for (const auto& c : cases) box.on("DELETE", c.target, *stalled);
        for (const auto& c : cases) {
            Json r = d->call(c.cmd, c.args);
            EXPECT_EQ(resolved(r), nullptr) << c.cmd << ": " << r;
            EXPECT_EQ(box.requests().back().target, c.target);
        }
        // Lets go of replies the box still holds from this round before the next round begins with
        // another kind of stall.
        box.release_held();
    }
}

// Each row spoils one thing in an otherwise good reply, so the message can be tied to that one
// fault. Leaving "pinned" out gives false, for example, but sending it as null is an error.
TEST_F(ChatScenario, UnreadableThreadRepliesAreUpstreamErrors) {
    struct Case {
        const char* label;
        std::string path;  // GET under /v1/chat/threads
        std::string body;
        // The text expected after "Failed to parse response: ". An empty one checks the prefix
        // alone, as in the rows where the body is not JSON or has a byte after its end.
        std::string message;
    };
    // Takes the record by value, so kBare stays as it is for the next row. The text to replace
    // must occur in it: otherwise find gives npos and replace throws std::out_of_range.
    auto with = [](std::string record, const std::string& from, const std::string& to) {
        record.replace(record.find(from), from.size(), to);
        return record;
    };
    const std::vector<Case> cases = {
        {"repeated key", "/x", wrap(with(kBare, R"("id":"t2")", R"("id":"t2","id":"t3")")), "duplicate field `id`"},
        {"tags null", "/x", wrap(with(kBare, R"("tags":[])", R"("tags":null)")), "invalid type: null, expected a sequence"},
        {"pinned null", "/x", wrap(with(kBare, R"("tags":[])", R"("tags":[],"pinned":null)")), "invalid type: null, expected a boolean"},
        {"no metadata", "/x", wrap(with(kBare, R"("metadata":null,)", "")), "missing field `metadata`"},
        {"name a number", "/x", wrap(with(kBare, R"("tags":[])", R"("tags":[],"name":7)")), "invalid type: integer `7`, expected a string"},
        {"bare thread", "/x", kBare, "missing field `data`"},
        {"list data missing", "", R"({"next_cursor":null})", "missing field `data`"},
        {"list data an object", "", R"({"data":{}})", "invalid type: map, expected a sequence"},
        {"not JSON", "/x", "<html>", ""},
        {"trailing bytes", "/x", wrap(kBare) + "x", ""},
    };
    auto d = signed_in();
    for (const auto& c : cases) {
        box.on("GET", "/v1/chat/threads" + c.path, Reply::json(200, c.body));
        // An empty path selects the list command, whose "data" must be an array. The other rows
        // all read the thread "x", so the reply has to be registered anew for each row.
        Json r = c.path.empty() ? d->call("chat_list_threads") : d->call("chat_get_thread", {{"id", "x"}});
        EXPECT_EQ(rejected(r)["code"], "upstream_error") << c.label << ": " << r;
        // Falls back to an empty string when the message is not a string, so such a row fails at
        // the prefix check with its label and does not break off the loop.
        std::string message = rejected(r)["message"].is_string() ? rejected(r)["message"].get<std::string>() : "";
        EXPECT_TRUE(message.starts_with("Failed to parse response: " + c.message)) << c.label << ": " << message;
    }
}

TEST_F(ChatScenario, MessagePagesAreWrittenInTheirFieldOrder) {
    // The second tool entry is the irregular one: "name" comes before "call_id", the duration is
    // the whole number 3 and most fields are left out. The second source of the first entry lacks
    // its "index".
    const std::string full =
        R"({"id":"m1","thread_id":"t1","index":0,"role":"assistant","content":"Hi","reasoning_content":"r","model_id":"mx",)"
        R"("is_streaming":false,"streaming_status":"done","feedback":"up","attachment_ids":["a1"],)"
        R"("tool_activity":[{"call_id":"c1","name":"search_web","duration_seconds":0.25,"blocked":false,)"
        R"("sources":[{"url":"https://e.example","title":"E","index":1},{"url":"u","title":"t"}],"detail":"q","content_offset":2},)"
        R"({"name":"conn__tool","call_id":"c2","duration_seconds":3}],"created_at":"c","extra":1})";
    // Nested entries follow the same rules as the message: fixed order, null for what was left
    // out, unknown members dropped. The duration is a floating point field, so 3 is written as
    // 3.0.
    const std::string full_out =
        R"({"id":"m1","thread_id":"t1","index":0,"role":"assistant","content":"Hi","reasoning_content":"r","model_id":"mx",)"
        R"("is_streaming":false,"streaming_status":"done","feedback":"up","attachment_ids":["a1"],)"
        R"("tool_activity":[{"call_id":"c1","name":"search_web","duration_seconds":0.25,"blocked":false,)"
        R"("sources":[{"url":"https://e.example","title":"E","index":1},{"url":"u","title":"t","index":null}],"detail":"q","content_offset":2},)"
        R"({"call_id":"c2","name":"conn__tool","duration_seconds":3.0,"blocked":null,"sources":null,"detail":null,"content_offset":null}],"created_at":"c"})";
    // Shows the defaults: "tool_activity" left out becomes an empty list, not null, while
    // "feedback" and the other optional fields become null. The index is signed, so -4 passes.
    const std::string lean = R"({"id":"m2","thread_id":"t1","index":-4,"role":"user","content":"","is_streaming":true,"attachment_ids":[],"created_at":"c"})";
    const std::string lean_out =
        R"({"id":"m2","thread_id":"t1","index":-4,"role":"user","content":"","reasoning_content":null,"model_id":null,)"
        R"("is_streaming":true,"streaming_status":null,"feedback":null,"attachment_ids":[],"tool_activity":[],"created_at":"c"})";
    box.on("GET", "/v1/chat/threads/t1/messages", Reply::json(200, R"({"data":[)" + full + "," + lean + "]}"));
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("chat_list_messages", {{"threadId", "t1"}})), R"({"data":[)" + full_out + "," + lean_out + R"(],"next_cursor":null})");
    // A limit of 0 is a given value and is sent, unlike null, which would be left out.
    d->call("chat_list_messages", {{"threadId", "t1"}, {"cursor", "c 1"}, {"limit", 0}});
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/threads/t1/messages");
    EXPECT_EQ(reqs[1].target, "/v1/chat/threads/t1/messages?cursor=c+1&limit=0");

    // One bad message fails the whole page.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        // As above, the text looked for must be present, or replace throws.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The numbers sit at the edges of their types: 1.0 is refused although it is whole,
    // 9223372036854775808 is 2^63, one more than an i64 can hold, and an offset below zero does
    // not fit a u64. In the last row the old array is renamed to "x", so the text stays valid JSON
    // and the null is its one fault.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {replace(lean, R"("attachment_ids":[],)", ""), "missing field `attachment_ids`"},
        {replace(lean, R"("is_streaming":true,)", ""), "missing field `is_streaming`"},
        {replace(lean, R"("index":-4)", R"("index":1.0)"), "invalid type: floating point `1.0`, expected i64"},
        {replace(lean, R"("index":-4)", R"("index":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        {replace(lean, R"("attachment_ids":[])", R"("attachment_ids":null)"), "invalid type: null, expected a sequence"},
        {replace(full, R"("content_offset":2)", R"("content_offset":-2)"), "invalid value: integer `-2`, expected u64"},
        {replace(full, R"("tool_activity":[)", R"("tool_activity":null,"x":[)"), "invalid type: null, expected a sequence"},
    };
    for (const auto& [message, why] : bad) {
        // A good message comes first, so an answer that kept what it could read would be noticed.
        box.on("GET", "/v1/chat/threads/t1/messages", Reply::json(200, R"({"data":[)" + lean + "," + message + "]}"));
        Json r = d->call("chat_list_messages", {{"threadId", "t1"}});
        EXPECT_EQ(rejected(r), error_json("upstream_error", "Failed to parse response: " + why)) << message;
    }
    EXPECT_EQ(rejected(d->call("chat_list_messages", {{"threadId", "t1"}, {"limit", -1}})),
              Json("invalid args `limit` for command `chat_list_messages`: invalid value: integer `-1`, expected u32"));
}

// In a path a space becomes "%20", not the "+" of a query, and "/" and "?" are escaped so that
// they cannot end the segment.
TEST_F(ChatScenario, IdsArePlacedInThePathAsOneSegment) {
    box.on("GET", "/v1/chat/threads/a%2Fb%20c%3F", Reply::json(200, wrap(kBare)));
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("chat_get_thread", {{"id", "a/b c?"}})), kBareOut);
    // Escaping cannot help with these: dots need no escape and would be taken as steps in the
    // path, and an empty id would leave no segment at all. They are refused for threads, uploads
    // and messages alike.
    for (const char* id : {".", "..", ""}) {
        Json r = d->call("chat_get_thread", {{"id", id}});
        EXPECT_EQ(rejected(r)["code"], "bad_request") << id << ": " << r;
        EXPECT_EQ(rejected(d->call("chat_uploads_delete", {{"id", id}}))["code"], "bad_request") << id;
        EXPECT_EQ(rejected(d->call("chat_list_messages", {{"threadId", id}}))["code"], "bad_request") << id;
    }
    // The one request is the good read at the top; the nine refused calls sent nothing.
    EXPECT_EQ(box.request_count(), 1u);
}

// The file name is everything after "filename=", without its quotes, cut down to what follows the
// last slash or backslash. "a/.." leaves "..", which is given as an empty name. The "filename*"
// form is not read. With no name in the header, the id and the format make one: "thread-t1.md".
TEST_F(ChatScenario, AnExportNamesItsFileAndDecodesItsCharset) {
    struct Case {
        const char* label;
        Reply reply;
        // The content is UTF-8 here whatever the box sent. The content type is repeated as
        // received, except that the value with a byte outside visible ASCII is replaced by
        // "text/plain".
        std::string answer;
    };
    // The charset label is matched without regard to case and by its aliases. ISO-8859-1 is read
    // as windows-1252, so byte 80 is "€". An unknown label falls back to UTF-8, where the stray
    // byte FF becomes U+FFFD. A byte order mark works without any label: FF FE means UTF-16 little
    // endian. That string is given its length, 6, because it holds zero bytes.
    const std::vector<Case> cases = {
        {"quoted name", Reply::text(200, "# Plan\n", "text/markdown; charset=utf-8").with_header("Content-Disposition", R"(attachment; filename="plan.md")"),
         R"({"content":"# Plan\n","content_type":"text/markdown; charset=utf-8","filename":"plan.md"})"},
        {"no header", Reply::text(200, "x", "text/plain"), R"({"content":"x","content_type":"text/plain","filename":"thread-t1.md"})"},
        {"empty quotes", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename="")"),
         R"({"content":"x","content_type":"text/plain","filename":""})"},
        {"no cut at ;", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename=a.md; size=3)"),
         R"({"content":"x","content_type":"text/plain","filename":"a.md; size=3"})"},
        {"folders dropped", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename="../../.config/autostart/x.desktop")"),
         R"({"content":"x","content_type":"text/plain","filename":"x.desktop"})"},
        {"backslashes too", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename="..\\notes\\a.md")"),
         R"({"content":"x","content_type":"text/plain","filename":"a.md"})"},
        {"only a parent", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename="a/..")"),
         R"({"content":"x","content_type":"text/plain","filename":""})"},
        {"extended only", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", "attachment; filename*=UTF-8''%C3%A9.md"),
         R"({"content":"x","content_type":"text/plain","filename":"thread-t1.md"})"},
        {"latin1", Reply::text(200, "caf\xe9 \x80", "text/plain; charset=ISO-8859-1"),
         R"({"content":"café €","content_type":"text/plain; charset=ISO-8859-1","filename":"thread-t1.md"})"},
        {"greek", Reply::text(200, "\xe1\xe2", "text/plain; charset=greek"),
         R"({"content":"αβ","content_type":"text/plain; charset=greek","filename":"thread-t1.md"})"},
        {"x-sjis", Reply::text(200, "\x82\xa0", "text/markdown; charset=X-SJIS"),
         R"({"content":"あ","content_type":"text/markdown; charset=X-SJIS","filename":"thread-t1.md"})"},
        {"unknown charset", Reply::text(200, "caf\xc3\xa9 \xff", "text/plain; charset=x-unheard-of"),
         R"({"content":"café �","content_type":"text/plain; charset=x-unheard-of","filename":"thread-t1.md"})"},
        {"utf-16 bom", Reply::text(200, std::string("\xff\xfeh\0i\0", 6), "application/octet-stream"),
         R"({"content":"hi","content_type":"application/octet-stream","filename":"thread-t1.md"})"},
        {"type not visible ASCII", Reply::text(200, "x", "text/plain; name=\xe9"), R"({"content":"x","content_type":"text/plain","filename":"thread-t1.md"})"},
        {"type empty", Reply::text(200, "x", "").with_header("Content-Type", ""), R"({"content":"x","content_type":"","filename":"thread-t1.md"})"},
    };
    auto d = signed_in();
    for (const auto& c : cases) {
        box.on("GET", "/v1/chat/threads/t1/export", c.reply);
        EXPECT_EQ(resolved_text(d->call("chat_export_thread", {{"id", "t1"}, {"format", "md"}})), c.answer) << c.label;
    }
    EXPECT_EQ(box.requests().back().target, "/v1/chat/threads/t1/export?format=md");
    // The name made of the id and the format is a base name too.
    box.on("GET", "/v1/chat/threads/a%2F..%2F..%2Fb/export", Reply::text(200, "x", "text/plain"));
    // The made-up name here is "thread-a/../../b.md/../../x", and its last part is "x". With the
    // format "md/.." the last part is "..", which gives an empty name, and with "md" it is "b.md".
    EXPECT_EQ(resolved(d->call("chat_export_thread", {{"id", "a/../../b"}, {"format", "md/../../x"}}))["filename"], "x");
    EXPECT_EQ(resolved(d->call("chat_export_thread", {{"id", "a/../../b"}, {"format", "md/.."}}))["filename"], "");
    EXPECT_EQ(resolved(d->call("chat_export_thread", {{"id", "a/../../b"}, {"format", "md"}}))["filename"], "b.md");
    // The body breaks off before its full length, so this is a failure to read and not one to
    // parse, and the message starts differently. No partial content is given.
    box.on("GET", "/v1/chat/threads/t1/export", Reply::cut_mid_body(200, std::string(1000, 'x'), 10));
    Json cut = d->call("chat_export_thread", {{"id", "t1"}, {"format", "a b"}});
    EXPECT_EQ(rejected(cut)["code"], "upstream_error");
    EXPECT_TRUE(rejected(cut)["message"].get<std::string>().starts_with("Failed to read response: ")) << cut;
    EXPECT_EQ(box.requests().back().target, "/v1/chat/threads/t1/export?format=a+b");
}

// These replies have no fixed field order: "zeta" stays before "alpha" and the plan's "z" before
// "a", with no member dropped.
TEST_F(ChatScenario, ModelsCompletionsAndTheAccountPassThrough) {
    const std::string models = R"({"object":"list","data":[{"id":"dizadado/m","owned_by":"orvik","input_modalities":["text","image"],"zeta":1,"alpha":2}]})";
    box.on("GET", "/v1/models", Reply::json(200, models));
    box.on("GET", "/v1/me", Reply::json(200, R"({"id":"u1","email":"a@b.c","plan":{"z":1,"a":2}})"));
    // The reply depends on the body received, so one route can serve an object, an array and a
    // bare number.
    box.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
        if (r.body == "[1,2]") return Reply::json(200, "[3]");
        if (r.body == "7") return Reply::text(400, "model required");
        return Reply::json(200, R"({"choices":[{"message":{"content":"Title"}}]})");
    });
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("chat_list_models")), models);
    EXPECT_EQ(resolved_text(d->call("chat_me")), R"({"id":"u1","email":"a@b.c","plan":{"z":1,"a":2}})");
    Json body = {{"model", "m"}, {"messages", Json::array()}, {"max_tokens", 24}, {"temperature", 0.3}, {"stream", false}};
    EXPECT_EQ(resolved_text(d->call("chat_completions", {{"body", body}})), R"({"choices":[{"message":{"content":"Title"}}]})");
    EXPECT_EQ(resolved_text(d->call("chat_completions", {{"body", Json::array({1, 2})}})), "[3]");
    // Any JSON value is passed on as the body, even a number. This refusal comes from the box's
    // 400, whereas a missing body is rejected before sending, which is why three requests are
    // expected below and not four.
    EXPECT_EQ(rejected(d->call("chat_completions", {{"body", 7}})), error_json("bad_request", "model required"));
    EXPECT_EQ(rejected(d->call("chat_completions")), Json("command chat_completions missing required key body"));
    auto reqs = box.requests_to("POST", "/v1/chat/completions");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"model":"m","messages":[],"max_tokens":24,"temperature":0.3,"stream":false})");
    EXPECT_EQ(reqs[1].body, "[1,2]");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

    // Passing through still requires valid JSON: a 200 with other text is an upstream error.
    box.on("GET", "/v1/models", Reply::text(200, "not json"));
    EXPECT_EQ(rejected(d->call("chat_list_models"))["code"], "upstream_error");
    box.on("GET", "/v1/me", Reply::text(502, "bad gateway"));
    EXPECT_EQ(rejected(d->call("chat_me")), error_json("upstream_error", "bad gateway"));
}

// Four known flags are written, false where the box did not name them, and "other" is dropped.
TEST_F(ChatScenario, CapabilitiesNeverFail) {
    box.on("GET", "/v1/chat/capabilities", Reply::json(200, R"({"data":{"search":true,"other":5}})"));
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("chat_capabilities")), R"({"training":false,"adapters":false,"reasoning":false,"search":true})");
    const std::string none = R"({"training":false,"adapters":false,"reasoning":false,"search":false})";
    // Faults that are errors elsewhere end here as all flags false: an error status, no "data"
    // envelope, a repeated key and a number in place of a boolean.
    for (Reply r : {Reply::empty(404), Reply::json(200, R"({"search":true})"), Reply::json(200, R"({"data":{"search":true,"search":false}})"),
                    Reply::json(200, R"({"data":{"search":1}})")}) {
        box.on("GET", "/v1/chat/capabilities", r);
        EXPECT_EQ(resolved_text(d->call("chat_capabilities")), none);
    }
    box.stop();
    EXPECT_EQ(resolved_text(d->call("chat_capabilities")), none);
    // The box has to be up again, or the count of zero requests below would prove nothing.
    box.start();
    d->call("auth_logout");
    // Empties the log so that the counts below cover just the calls made after the logout.
    box.clear_requests();
    EXPECT_EQ(resolved_text(d->call("chat_capabilities")), none);
    EXPECT_EQ(box.request_count(), 0u);
    // Without a session every other command is refused before anything is sent.
    for (const char* cmd : {"chat_list_threads", "chat_list_models", "chat_me", "chat_uploads_list"})
        EXPECT_EQ(rejected(d->call(cmd)), error_json("unauthorized", "Authentication required")) << cmd;
    EXPECT_EQ(box.request_count(), 0u);
}
