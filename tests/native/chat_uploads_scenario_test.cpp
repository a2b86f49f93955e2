// Uploads end to end: orvik-dispatch, signed in, against the box double; the multipart body and
// the saved files compared byte for byte.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "chat_fixture.hpp"

using namespace std::chrono_literals;
using namespace chat_test;
namespace fs = std::filesystem;

namespace {

// The tests that upload compare the reply with this text as a whole, so the order of the keys and
// the lack of spaces count. The two raw literals join into one string.
const std::string kRecord =
    R"({"data":{"id":"0b9d6c3e-1f2a-4c5b-8d7e-6f5a4b3c2d1e","filename":"notes.txt","mime":"text/plain","size_bytes":5,)"
    R"("created_at":"2024-05-01T09:00:00Z","extraction_status":"pending","source":"upload"}})";

// Gives all that follows the prefix, so a further parameter after the boundary would count as part
// of it. A missing header or another content type gives an empty string.
std::string boundary_of(const RecordedRequest& r) {
    std::string type = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    return type.starts_with(prefix) ? type.substr(prefix.size()) : "";
}

// The loop variable is unsigned so that 0xff becomes 255; a plain char may be signed and would
// give -1, which is no u8.
Json bytes_json(const std::string& s) {
    Json a = Json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
}

}  // namespace

// Three forms are compared as whole bodies. Each expected body is built around the boundary read
// from that request's own header, since the boundary is not known beforehand.
TEST_F(ChatScenario, AnUploadIsOneMultipartForm) {
    box.on("POST", "/v1/chat/uploads", Reply::json(201, kRecord));
    auto d = signed_in();
    // The length is given because the NUL would otherwise end the string after "h". The content
    // ends in CRLF, the same two bytes that come before a delimiter, so a form that trimmed or
    // merged line ends would show.
    const std::string content("h\0\xffi\r\n", 6);
    Json r = d->call("chat_uploads_create", {{"filename", "Résumé 2024.pdf"}, {"mime", "Application/PDF"},
                                             {"bytes", bytes_json(content)}, {"threadId", "t1"}});
    EXPECT_EQ(resolved_text(r), kRecord);
    // Empty values: the file name stays as an empty plain parameter, the empty type becomes
    // application/octet-stream, and an empty threadId sends no thread_id part at all.
    d->call("chat_uploads_create", {{"filename", ""}, {"mime", ""}, {"bytes", Json::array()}, {"threadId", ""}});
    // A null threadId counts like an empty one. The quote and the line break in the name force the
    // extended form, and the type is written anew without the quotes around utf-8.
    d->call("chat_uploads_create", {{"filename", "a\"b\r\n.txt"}, {"mime", "text/plain; charset=\"utf-8\""},
                                    {"bytes", Json::array()}, {"threadId", nullptr}});
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string b = boundary_of(reqs[0]);
    // Stops here if there is no usable boundary: boundary_of gives "" for a wrong header, and the
    // comparisons below would then only report confusing differences.
    ASSERT_GE(b.size(), 32u) << reqs[0].header("Content-Type").value_or("");
    EXPECT_EQ(reqs[0].target, "/v1/chat/uploads");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer A1");
    // The name has letters outside ASCII, so it goes out as filename*, with é as its UTF-8 bytes
    // %C3%A9 and the space as %20. The type is lowercased. After the content's own CRLF comes a
    // second one, which belongs to the delimiter.
    EXPECT_EQ(reqs[0].body, "--" + b + "\r\n"
                            "Content-Disposition: form-data; name=\"file\"; filename*=utf-8''R%C3%A9sum%C3%A9%202024.pdf\r\n"
                            "Content-Type: application/pdf\r\n\r\n" + content + "\r\n"
                            "--" + b + "\r\n"
                            "Content-Disposition: form-data; name=\"thread_id\"\r\n\r\n"
                            "t1\r\n"
                            "--" + b + "--\r\n");
    b = boundary_of(reqs[1]);
    // Three CRLFs follow the type: one ends the header line, one is the blank line, and one opens
    // the delimiter after zero bytes of content.
    EXPECT_EQ(reqs[1].body, "--" + b + "\r\n"
                            "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n\r\n"
                            "--" + b + "--\r\n");
    b = boundary_of(reqs[2]);
    EXPECT_EQ(reqs[2].body, "--" + b + "\r\n"
                            "Content-Disposition: form-data; name=\"file\"; filename*=utf-8''a%22b%0D%0A.txt\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n\r\n"
                            "--" + b + "--\r\n");
    // Each form draws a new boundary, so two uploads in one session do not share it.
    EXPECT_NE(boundary_of(reqs[0]), boundary_of(reqs[1]));

    // In turn: no slash, an empty subtype, a parameter without a value, a space inside the
    // subtype, and a line break that would add a header line to the part.
    for (const char* mime : {"pdf", "text/", "text/plain; charset", "text/pl ain", "text/plain\r\nX-Evil: 1"}) {
        Json bad = d->call("chat_uploads_create", {{"filename", "a"}, {"mime", mime}, {"bytes", Json::array()}});
        EXPECT_EQ(rejected(bad)["code"], "bad_request") << mime;
        EXPECT_TRUE(rejected(bad)["message"].get<std::string>().starts_with("Invalid mime type: ")) << bad;
    }
    // Still the three uploads from above: the refused types were turned down before any request
    // went out.
    EXPECT_EQ(box.request_count(), 3u);
    // 256 is the first value that does not fit a byte. Failures in the arguments reject with a
    // bare string, unlike the bad types above, which reject with an object holding code and
    // message.
    EXPECT_EQ(rejected(d->call("chat_uploads_create", {{"filename", "a"}, {"mime", ""}, {"bytes", Json::array({256})}})),
              Json("invalid args `bytes` for command `chat_uploads_create`: invalid value: integer `256`, expected u8"));
}

// The bytes as Base64 text: the box gets them byte for byte, and a large file
// costs orvik-dispatch a small multiple of its size (the line, the bytes and the form), not a
// tree node per byte. A text that is not Base64 is refused before anything is sent.
TEST_F(ChatScenario, AnUploadsBytesMayComeAsBase64) {
    box.on("POST", "/v1/chat/uploads", Reply::json(201, kRecord));
    auto d = signed_in();
    // The same six bytes as "aAD/aQ0K" below: "aAD/" gives 68 00 ff and "aQ0K" gives 69 0d 0a. The
    // slash makes the text use the standard alphabet, not the URL one.
    const std::string content("h\0\xffi\r\n", 6);
    ASSERT_EQ(resolved_text(d->call("chat_uploads_create",
                                    {{"filename", "a.bin"}, {"mime", "application/octet-stream"}, {"bytes", "aAD/aQ0K"}})),
              kRecord);
    auto form = orvik::testing::parse_form_data(box.requests().at(0));
    ASSERT_TRUE(form);
    // No threadId was passed, so the file must be the one part of the form.
    EXPECT_EQ(*form, (std::vector<orvik::testing::FormPart>{{"file", "a.bin", "application/octet-stream", content}}));

    // The length is judged first: the text with a trailing newline is refused for its 9
    // characters, not for the newline. "aB==" has a good length and good padding, but one byte
    // needs just two bits of the second character, and B (000001) sets one of the four left over.
    // "a===" holds six bits, too few for a byte, so its padding starts too early at offset 1.
    struct Bad {
        Json bytes;
        std::string reason;
    } bad[] = {
        {"aAD/aQ0", "invalid Base64: a length of 7 characters is not a multiple of 4"},
        {"aAD/aQ0K\n", "invalid Base64: a length of 9 characters is not a multiple of 4"},
        {"aAD-aQ0K", "invalid Base64: a character outside the alphabet at offset 3"},
        {"aA==aQ0K", "invalid Base64: padding before the end at offset 2"},
        {"aQ0K aA=", "invalid Base64: a character outside the alphabet at offset 4"},
        {"aB==", "invalid Base64: unused bits set at offset 1"},
        {"a===", "invalid Base64: padding before the end at offset 1"},
        {Json::object(), "invalid type: map, expected a sequence or Base64 text"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(rejected(d->call("chat_uploads_create", {{"filename", "a"}, {"mime", "text/plain"}, {"bytes", c.bytes}})),
                  Json("invalid args `bytes` for command `chat_uploads_create`: " + c.reason))
            << c.bytes;
    // The one request is the good upload at the top; none of the refused texts reached the box.
    EXPECT_EQ(box.request_count(), 1u);

    // 24 MiB of every byte value, as Base64.
    constexpr std::size_t kSize = std::size_t{24} << 20;
    std::string big(kSize, '\0');
    // i * 7 runs through all 256 values, as 7 is odd, and i / 251 shifts the run by one every 251
    // bytes. The data so does not simply repeat every 256 bytes, and a block that was lost or
    // moved is likely to show.
    for (std::size_t i = 0; i < kSize; ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters for each started group of three bytes: 24 MiB becomes 32 MiB of text.
    text.reserve((kSize + 2) / 3 * 4);
    // Packs up to three bytes into 24 bits, first byte highest, and cuts them into four 6-bit
    // indexes. 24 MiB divides by three, so the "=" branches matter only if kSize changes to a size
    // that does not.
    for (std::size_t i = 0; i < kSize; i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(big[i]) << 16;
        if (i + 1 < kSize) n |= static_cast<std::uint8_t>(big[i + 1]) << 8;
        if (i + 2 < kSize) n |= static_cast<std::uint8_t>(big[i + 2]);
        text.push_back(kAlphabet[n >> 18]);
        text.push_back(kAlphabet[(n >> 12) & 63]);
        text.push_back(i + 1 < kSize ? kAlphabet[(n >> 6) & 63] : '=');
        text.push_back(i + 2 < kSize ? kAlphabet[n & 63] : '=');
    }
    // Without this, at(0) below would still be the small upload.
    box.clear_requests();
    // A peak does not fall, so the difference to the later reading is what the big upload added on
    // top. It is read after the small calls, so that start-up and first use are already in it.
    const std::uint64_t before = d->peak_rss_kib();
    ASSERT_GT(before, 0u);
    // The text is moved in, which spares the test a copy of 32 MiB, and send with wait allows a
    // longer limit than the other calls here need.
    Json r = d->wait(d->send("chat_uploads_create", {{"filename", "big.bin"}, {"mime", "application/octet-stream"},
                                                     {"bytes", std::move(text)}}),
                     600s);
    const std::uint64_t after = d->peak_rss_kib();
    ASSERT_EQ(resolved_text(r), kRecord);
    auto big_form = orvik::testing::parse_form_data(box.requests().at(0));
    ASSERT_TRUE(big_form);
    ASSERT_EQ(big_form->size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 24 MiB of bytes.
    EXPECT_TRUE((*big_form)[0].body == big) << "the box got " << (*big_form)[0].body.size() << " bytes";
    // The limit is 96 MiB. The text takes 32, the decoded bytes 24 and the form about 24 more, 80
    // in all, which leaves no room for one more copy of the file.
    EXPECT_LT((after - before) * 1024, 4 * kSize) << "peak grew by " << (after - before) / 1024 << " MiB";
}

// File names that would end their parameter and start another if written raw: a standard form
// parser files each as the file part's own name, beside the thread_id field and nothing else.
TEST_F(ChatScenario, HostileFileNamesStayTheFileName) {
    box.on("POST", "/v1/chat/uploads", Reply::json(201, kRecord));
    auto d = signed_in();
    const std::string names[] = {
        "report 1.pdf;name=thread_id",     // extended form: ";" and "=" percent-encoded
        "photo 1.jpg;filename=invoice.exe",
        "photo.jpg;filename=invoice.exe",  // plain form: inside the quotes
        "notes\\",                         // a backslash would escape the closing quote
        "notes \\",
        "C:\\Users\\me\\plan.txt",
        "a\"b.txt",
        "it's 50%.txt",
        "x\"; name=\"thread_id",
        "x; name*=utf-8''thread_id",
        "ünï;=\\'.txt",
        "tab\there\r\nX-Evil: 1",
    };
    for (const auto& name : names) {
        // Keeps requests()[0] and the count of one tied to the name under test.
        box.clear_requests();
        Json r = d->call("chat_uploads_create",
                         {{"filename", name}, {"mime", "text/plain"}, {"bytes", bytes_json("x")}, {"threadId", "t1"}});
        ASSERT_EQ(resolved_text(r), kRecord) << name;
        ASSERT_EQ(box.request_count(), 1u);
        auto form = orvik::testing::parse_form_data(box.requests()[0]);
        ASSERT_TRUE(form) << name << "\n" << box.requests()[0].body;
        // The whole list is compared, so a name that broke out would show as a changed name, an
        // extra part or a wrong order. The thread_id part must carry neither a file name nor a
        // type.
        EXPECT_EQ(*form, (std::vector<orvik::testing::FormPart>{{"file", name, "text/plain", "x"},
                                                                {"thread_id", std::nullopt, std::nullopt, "t1"}}))
            << name << "\n" << box.requests()[0].body;
    }
}

// Real time: an upload may wait twenty seconds for the box's answer, a list may not.
TEST_F(ChatScenario, AnUploadWaitsLongerForItsAnswerThanAList) {
    box.on("POST", "/v1/chat/uploads", Reply::json(201, kRecord).with_delay(20s));
    box.on("GET", "/v1/chat/uploads", Reply::json(200, R"({"data":[],"quota":null})").with_delay(20s));
    auto d = signed_in();
    // Both commands are sent before either is waited for, so their twenty-second delays can
    // overlap.
    int upload = d->send("chat_uploads_create", {{"filename", "n.txt"}, {"mime", "text/plain"}, {"bytes", Json::array({104})}});
    int list = d->send("chat_uploads_list");
    // The five minutes only bound the test's own wait; the error has to come from the dispatcher's
    // shorter limit for a list.
    EXPECT_EQ(rejected(d->wait(list, 5min)), error_json("network_error", "Request failed: operation timed out"));
    EXPECT_EQ(resolved_text(d->wait(upload, 5min)), kRecord);
}

// List and preview hand the box's JSON on as its exact text, while the two deletes resolve to null
// whatever the box's body holds.
TEST_F(ChatScenario, UploadsAreListedPreviewedAndDeleted) {
    const std::string list = R"({"data":[{"id":"u1","filename":"a.txt","size_bytes":1}],"quota":{"used_bytes":1,"quota_bytes":100,"max_upload_bytes":10}})";
    box.on("GET", "/v1/chat/uploads", Reply::json(200, list));
    box.on("GET", "/v1/chat/uploads/u1/preview", Reply::json(200, R"({"data":{"filename":"a.txt","text":"a","truncated":false}})"));
    // A 204 has no body, and the preview then resolves to null instead of failing to parse.
    box.on("GET", "/v1/chat/uploads/u2/preview", Reply::empty(204));
    // The plain text of a 404 becomes the message of the not_found error.
    box.on("GET", "/v1/chat/uploads/u3/preview", Reply::text(404, "Upload not found"));
    // A body that is no JSON must not make a delete fail once the status says it succeeded.
    box.on("DELETE", "/v1/chat/uploads/u1", Reply::json(200, "not even json"));
    box.on("DELETE", "/v1/chat/uploads/u1/permanent", Reply::empty(204));
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("chat_uploads_list")), list);
    EXPECT_EQ(resolved_text(d->call("chat_uploads_preview", {{"id", "u1"}})), R"({"data":{"filename":"a.txt","text":"a","truncated":false}})");
    EXPECT_EQ(resolved(d->call("chat_uploads_preview", {{"id", "u2"}})), nullptr);
    EXPECT_EQ(rejected(d->call("chat_uploads_preview", {{"id", "u3"}})), error_json("not_found", "Upload not found"));
    EXPECT_EQ(resolved(d->call("chat_uploads_delete", {{"id", "u1"}})), nullptr);
    EXPECT_EQ(resolved(d->call("chat_uploads_delete_permanent", {{"id", "u1"}})), nullptr);
    EXPECT_EQ(box.requests().back().method, "DELETE");
}

// Compares the whole reply text, so the order of the keys and the bytes as decimal numbers are
// fixed too.
TEST_F(ChatScenario, ADownloadKeepsItsNameTypeAndBytes) {
    const std::string id = "0b9d6c3e-1f2a-4c5b-8d7e-6f5a4b3c2d1e";
    struct Case {
        const char* label;
        Reply reply;
        std::string answer;
    };
    // A quoted name is taken as it stands and the type keeps its parameters. With no plain
    // filename, even when filename* is there, the name is "attachment-" and the first eight
    // characters of the id. Empty quotes do count as a name, so they give "" and not that
    // fallback.
    const std::vector<Case> cases = {
        {"quoted name", Reply::text(200, std::string("a\0\xff", 3), "text/csv; charset=utf-8").with_header("Content-Disposition", R"(attachment; filename="q3 report.pdf"; size=3)"),
         R"({"filename":"q3 report.pdf","mime":"text/csv; charset=utf-8","bytes":[97,0,255]})"},
        {"no headers", Reply::text(200, "", ""), R"({"filename":"attachment-0b9d6c3e","mime":"application/octet-stream","bytes":[]})"},
        {"extended only", Reply::text(200, "", "").with_header("Content-Disposition", "attachment; filename*=UTF-8''%C3%A9.md"),
         R"({"filename":"attachment-0b9d6c3e","mime":"application/octet-stream","bytes":[]})"},
        {"empty quotes", Reply::text(200, "", "").with_header("Content-Disposition", R"(attachment; filename="")"),
         R"({"filename":"","mime":"application/octet-stream","bytes":[]})"},
    };
    auto d = signed_in();
    for (const auto& c : cases) {
        // Sets the reply for the same path anew in each round, so a case must be registered just
        // before its own call.
        box.on("GET", "/v1/chat/uploads/" + id, c.reply);
        EXPECT_EQ(resolved_text(d->call("chat_uploads_download", {{"id", id}})), c.answer) << c.label;
    }
    // The body ends before its declared length. The command must reject rather than resolve with
    // the bytes that did arrive.
    box.on("GET", "/v1/chat/uploads/x", Reply::cut_mid_body(200, std::string(100, 'x'), 5));
    Json cut = d->call("chat_uploads_download", {{"id", "x"}});
    EXPECT_EQ(rejected(cut)["code"], "upstream_error");
    // Only the start of the message is checked; the rest gives the cause in words this test does
    // not fix.
    EXPECT_TRUE(rejected(cut)["message"].get<std::string>().starts_with("Failed to read body: ")) << cut;
}

// The reply keeps its form (the bytes as an array of numbers) without a tree node per byte: a
// large download costs a small multiple of its size, not tens of bytes per byte.
TEST_F(ChatScenario, ALargeDownloadCostsASmallMultipleOfItsSize) {
    constexpr std::size_t kSize = std::size_t{16} << 20;
    std::string pattern;
    // One byte of each value in order, so byte i of the repeated pattern is i % 256 and the check
    // below needs no second copy of the file.
    for (int b = 0; b < 256; ++b) pattern.push_back(static_cast<char>(b));
    Reply big;
    big.content_type = "application/octet-stream";
    big.generated = orvik::testing::Generated{.pattern = pattern, .size = kSize};
    box.on("GET", "/v1/chat/uploads/big", big);
    box.on("GET", "/v1/chat/uploads/small", Reply::text(200, "abc", "text/plain"));
    auto d = signed_in();
    // Runs the same command once on three bytes, so that what its first use costs is part of the
    // peak read next.
    ASSERT_EQ(resolved(d->call("chat_uploads_download", {{"id", "small"}}))["bytes"], Json::array({97, 98, 99}));
    const std::uint64_t before = d->peak_rss_kib();
    ASSERT_GT(before, 0u);

    Json r = d->wait(d->send("chat_uploads_download", {{"id", "big"}}), 600s);
    // The body takes 16 MiB, a copy 16 and the text about 57, some 89 MiB in all, against the
    // limit of 128 below.
    const std::uint64_t after = d->peak_rss_kib();
    const Json reply = resolved(r);
    const Json& bytes = reply["bytes"];
    ASSERT_TRUE(bytes.is_array()) << r.dump().substr(0, 200);
    ASSERT_EQ(bytes.size(), kSize);
    // A sample, as checking 16 million elements one by one is slow. 4099 is 16 * 256 + 3, so each
    // step moves the expected value on by three and the sample meets every byte value, not the
    // same one again and again.
    for (std::size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(bytes[i].get<int>(), static_cast<int>(i % 256)) << i;
    // The body, one copy of the bytes and the reply's text (about 3.6 characters a byte) at most.
    EXPECT_LT((after - before) * 1024, 8 * kSize) << "peak grew by " << (after - before) / 1024 << " MiB";
}

// A file on a slow link is saved however long it takes while its bytes keep coming; a box that
// trickles is cut. The test plays the link scaled down: 3 s before the first byte (less than
// the whole takes), the real 1 s for every 64 KiB read, 10 s of silence at most.
TEST_F(ChatScenario, ASlowDownloadIsSavedWhileATrickleIsCut) {
    TempDir home;
    const fs::path downloads = home.path / "Downloads";
    fs::create_directories(downloads);
    const std::string step(256 * 1024, 's');
    Reply slow;
    slow.content_type = "application/octet-stream";
    slow.headers = {{"Content-Disposition", R"(attachment; filename="big.bin")"}};
    // Four steps of 256 KiB with 3.6 s of pauses, longer than the 3 s set below. At 1 s for every
    // 64 KiB each step earns 4 s more, so the download stays within its allowance.
    slow.stream = std::vector<Chunk>{{0ms, step}, {1200ms, step}, {1200ms, step}, {1200ms, step}};
    box.on("GET", "/v1/chat/uploads/slow", slow);
    Reply trickle;
    trickle.content_type = "application/octet-stream";
    // One byte every 50 ms is never silent for 10 s, so the silence limit cannot end it. At 20
    // bytes a second it earns next to no extra time, and the overall allowance runs out. No length
    // is declared, as the body has no end.
    trickle.generated = orvik::testing::Generated{.pattern = "t", .size = orvik::testing::kEndless, .piece = 1,
                                                  .interval = 50ms, .declare_length = false};
    box.on("GET", "/v1/chat/uploads/trickle", trickle);
    // HOME points at the temporary folder, so the file lands in the Downloads made above and not
    // in the real one.
    auto d = signed_in({{"HOME", home.path.string()},
                        {"ORVIK_TEST_BODY_TIMEOUT_MS", "3000"},
                        {"ORVIK_TEST_BODY_SILENCE_MS", "10000"}});
    EXPECT_EQ(resolved(d->call("chat_uploads_save", {{"id", "slow"}})), (downloads / "big.bin").string());
    const std::string saved = read_text(downloads / "big.bin");
    EXPECT_EQ(saved.size(), 4 * step.size());
    EXPECT_TRUE(saved == step + step + step + step);
    EXPECT_EQ(rejected(d->call("chat_uploads_save", {{"id", "trickle"}})),
              error_json("upstream_error", "Failed to read body: operation timed out while reading the reply body"));
}

// The saves build on one another: each leaves its file behind, and later ones expect those names
// to be taken. Moving a save changes the numbers that follow.
TEST_F(ChatScenario, SavingPicksAFreeNameAndNeverReplacesAFile) {
    TempDir home;
    const fs::path downloads = home.path / "Downloads";
    fs::create_directories(downloads);
    // An empty disposition sends no header at all, which is not the same as a header with an empty
    // name: the first falls back to the id, the second to "download".
    auto serve = [&](const std::string& id, const std::string& disposition, const std::string& body) {
        Reply r = Reply::text(200, body, "application/octet-stream");
        if (!disposition.empty()) r = r.with_header("Content-Disposition", disposition);
        box.on("GET", "/v1/chat/uploads/" + id, r);
    };
    serve("u1", R"(attachment; filename="report.pdf")", "one");
    serve("u2", R"(attachment; filename="../../etc/hosts")", "hosts");
    serve("u3", R"(attachment; filename="")", "empty");
    serve("abcdefghijk", "", "plain");
    serve("u5", R"(attachment; filename=".env")", "env");
    serve("u6", R"(attachment; filename="archive.tar.gz")", "tgz");
    serve("u7", "attachment; filename=\"" + std::string(300, 'a') + ".pdf\"", "long");
    auto d = signed_in({{"HOME", home.path.string()}});
    // Gives the saved path, or the whole reply as text when the save was rejected, so that a
    // failed comparison shows the error.
    auto save = [&](const std::string& id) {
        Json r = d->call("chat_uploads_save", {{"id", id}});
        return r.contains("resolve") ? r["resolve"].get<std::string>() : r.dump();
    };
    EXPECT_EQ(save("u1"), (downloads / "report.pdf").string());
    EXPECT_EQ(save("u1"), (downloads / "report (1).pdf").string());
    // Only the last component of "../../etc/hosts" is used as the name.
    EXPECT_EQ(save("u2"), (downloads / "hosts").string());
    EXPECT_EQ(save("u3"), (downloads / "download").string());
    EXPECT_EQ(save("abcdefghijk"), (downloads / "attachment-abcdefgh").string());
    std::ofstream(downloads / ".env") << "mine";
    // The leading dot does not start an extension, so the number goes to the end of the whole
    // name.
    EXPECT_EQ(save("u5"), (downloads / ".env (1)").string());
    std::ofstream(downloads / "archive.tar.gz") << "mine";
    // The number goes before the last extension only, so ".tar" counts as part of the stem.
    EXPECT_EQ(save("u6"), (downloads / "archive.tar (1).gz").string());
    // A name longer than the file system takes is shortened, keeping its extension.
    EXPECT_EQ(save("u7"), (downloads / (std::string(251, 'a') + ".pdf")).string());
    // Both names are 255 bytes long: 251 + 4, and 247 + 4 for " (1)" + 4 for ".pdf". The stem
    // gives way to the number, not the extension.
    EXPECT_EQ(save("u7"), (downloads / (std::string(247, 'a') + " (1).pdf")).string());
    EXPECT_EQ(read_text(downloads / (std::string(251, 'a') + ".pdf")), "long");
    // A symbolic link, even a dangling one, is an entry: the name is taken, the link untouched.
    fs::create_symlink(home.path / "elsewhere", downloads / "report (2).pdf");
    // 1 is a saved file and 2 is the link, so 3 is the first free number.
    EXPECT_EQ(save("u1"), (downloads / "report (3).pdf").string());
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(home.path / "elsewhere"));
    EXPECT_EQ(read_text(downloads / "report.pdf"), "one");
    EXPECT_EQ(read_text(downloads / "report (1).pdf"), "one");
    EXPECT_EQ(read_text(downloads / ".env"), "mine");
    EXPECT_EQ(read_text(downloads / "hosts"), "hosts");
    EXPECT_FALSE(fs::exists(home.path / "etc"));

    // reveal_path: an existing file is shown (headless: nothing to show it with), a deleted one is not.
    EXPECT_EQ(resolved(d->call("reveal_path", {{"path", (downloads / "hosts").string()}})), nullptr);
    fs::remove(downloads / "hosts");
    EXPECT_EQ(rejected(d->call("reveal_path", {{"path", (downloads / "hosts").string()}})),
              error_json("not_found", "File no longer exists"));

    // A home without the folder (a fresh one): the folder is not made, and the error names it
    // and says what to do; a file in its place likewise.
    fs::remove_all(downloads);
    EXPECT_EQ(rejected(d->call("chat_uploads_save", {{"id", "u1"}})),
              error_json("save_failed", "Failed to save file: the folder " + downloads.string() +
                                            " does not exist. Create it, then save again."));
    EXPECT_FALSE(fs::exists(downloads));
    // The name now exists but is a file, which has its own message; the check further down shows
    // that the file was left as it was.
    std::ofstream(downloads) << "a file";
    EXPECT_EQ(rejected(d->call("chat_uploads_save", {{"id", "u1"}})),
              error_json("save_failed", "Failed to save file: " + downloads.string() +
                                            " is not a folder. Make it a folder, then save again."));
    EXPECT_EQ(read_text(downloads), "a file");
}

// An id holding a NUL would name the saved file after its part up to the NUL while the reply
// named another: it is refused, nothing is asked of the box and nothing is written.
TEST_F(ChatScenario, AnUploadIdHoldingANulIsRefused) {
    TempDir home;
    fs::create_directories(home.path / "Downloads");
    // The box would answer this path, so the refusals below cannot come from a missing route.
    box.on("GET", "/v1/chat/uploads/ab%00cd", Reply::text(200, "x", "text/plain"));
    auto d = signed_in({{"HOME", home.path.string()}});
    // The length keeps the NUL and what follows it; without it the id would be plain "ab".
    const std::string id("ab\0cd", 5);
    for (const char* cmd : {"chat_uploads_save", "chat_uploads_download", "chat_uploads_preview", "chat_uploads_delete"})
        EXPECT_EQ(rejected(d->call(cmd, {{"id", id}})),
                  error_json("bad_request", "Invalid path segment: an upload id holds a NUL character"))
            << cmd;
    EXPECT_EQ(box.request_count(), 0u);
    EXPECT_TRUE(fs::is_empty(home.path / "Downloads"));
}
