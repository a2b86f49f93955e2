// The pieces of the chat commands: line rules, chunks, the line reader, media types and
// charsets, saving into a folder, the registry, and the stream worker with a short silence limit.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "box_double/box_double.hpp"
#include "chat/chat.hpp"
#include "box_media/media_type.hpp"
#include "chat/events.hpp"
#include "chat/worker.hpp"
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
    // One assembler sees every line of a case, because the event name and the data arrive on
    // separate lines and have to be remembered between calls. Nothing flushes it after the loop,
    // so an event whose closing empty line is absent never shows up in the result.
    streams::ChatEventAssembler a;
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (auto e = a.line(l)) out.push_back(dump_compact(*e));
    return out;
}

// A single chunk can give none, one or several events, and their order is part of the result.
// Events are compared as compact text with keys in ascending order, so expected strings must be
// written that way too: "content" before "type", whatever order the chunk used.
std::vector<std::string> chunk_events(const std::string& chunk) {
    std::vector<std::string> out;
    for (const auto& e : streams::chunk_to_events(Json::parse(chunk))) out.push_back(dump_compact(e));
    return out;
}

using S = std::vector<std::string>;

}  // namespace

// Each case runs through a new assembler, so nothing leaks from one row to the next. Within a row
// state does matter: in "name, then no data" the nameless data is dropped at the first empty line,
// which leaves the later "start" with no data and therefore no event.
TEST(ChatRule, NamedEventsBecomeMessages) {
    struct Case {
        const char* label;
        S lines;
        S events;
    };
    // The prefixes count only with their space: "event:stream" sets no name, so its data is
    // dropped. With the space, the prefix is stripped repeatedly and blanks are trimmed: "event:
    // event:  done  " becomes "done", and "data: data: {} " becomes "{}". The name also replaces
    // any "type" already in the data, as the "reasoning" row shows.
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
    // This pass checks the expected texts, not fresh output; the equality check above ties the two
    // together. An event the rule produces but the declared kinds don't know would fail here.
    for (const auto& c : cases)
        for (const auto& e : c.events) EXPECT_TRUE(streams::fits_event(Json::parse(e), streams::chat_stream_events())) << e;
}

TEST(CompletionRule, ChunksBecomeEvents) {
    struct Case {
        const char* chunk;
        S events;
    };
    // A chunk with "orvik_tool" is read as a tool chunk only: with "progress", or with a plain
    // string as its value, the content in "choices" beside it is ignored. Likewise
    // "reasoning_content" hides "reasoning" merely by being present, even as null or "". Within
    // one delta the reasoning event comes before the content event; separate choices keep their
    // order, so x, then r, then y.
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
    // What the page's event types are generated from holds every event the rule makes.
    for (const auto& c : cases)
        for (const auto& e : c.events)
            EXPECT_TRUE(streams::fits_event(Json::parse(e), streams::completion_stream_events())) << e;

    // The end marker needs "data:" plus at least one space; further blanks around "[DONE]" are
    // trimmed. Without that space the line is not a data line at all, so done stays false.
    EXPECT_TRUE(streams::completion_line("data: [DONE]").done);
    EXPECT_TRUE(streams::completion_line("data:   [DONE]  ").done);
    EXPECT_FALSE(streams::completion_line("data:[DONE]").done);
    // An empty payload and broken JSON both give an empty event list and not an exception, so one
    // bad line does not end the stream.
    EXPECT_TRUE(streams::completion_line("data: ").events.empty());
    EXPECT_TRUE(streams::completion_line("data: {bad").events.empty());
    EXPECT_EQ(streams::completion_line(R"(data: {"choices":[{"delta":{"content":"x"}}]})").events.size(), 1u);
    EXPECT_EQ(streams::reason_phrase(503), "Service Unavailable");
    // A status without a known phrase still gives a non-empty text, so a message built from it has
    // no gap.
    EXPECT_EQ(streams::reason_phrase(599), "<unknown status code>");
}

TEST(StreamEvents, TheDeclaredKindsHoldTheEndsAndRefuseOthers) {
    const auto& chat = streams::chat_stream_events();
    const auto& completion = streams::completion_stream_events();
    // These events are made outside the line rules, and a stream can run under either rule, so
    // they have to fit both sets of kinds. The braced list holds its own Json objects, which live
    // until the loop ends.
    for (const Json& e : {streams::done_event(), streams::transport_error_event("timeout"),
                          streams::broken_event("The answer was cut off before it was complete. Please try again."),
                          streams::upstream_error_event(502, "down")}) {
        EXPECT_TRUE(streams::fits_event(e, chat)) << dump_compact(e);
        EXPECT_TRUE(streams::fits_event(e, completion)) << dump_compact(e);
    }
    struct Case {
        const char* event;
        bool chat;
        bool completion;
    };
    // The two sets differ in strictness. For chat the type name settles these rows, so wrong,
    // absent or additional fields pass. For completion the fields are checked as well: a foreign
    // "message_id", a number as content and an absent "reasoning_content" are each refused. A bare
    // "tool_end" fits both, so its other fields are optional.
    const std::vector<Case> cases = {
        {R"({"type":"stream","content":"a","message_id":"m"})", true, false},  // the box's own field
        {R"({"type":"stream","content":1})", true, false},                     // content not a string
        {R"({"type":"reasoning"})", true, false},                              // reasoning_content missing
        {R"({"type":"tool_blocked","name":"x"})", true, false},
        {R"({"type":"tool_end"})", true, true},
        {R"({"type":"ping"})", false, false},
        {R"({"content":"a"})", false, false},
        {R"(["stream"])", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streams::fits_event(Json::parse(c.event), chat), c.chat) << c.event;
        EXPECT_EQ(streams::fits_event(Json::parse(c.event), completion), c.completion) << c.event;
    }
}

TEST(LineReader, LinesEndsAndErrors) {
    std::vector<std::string> got;
    // The callback's return value steers the reader: true asks for the next line, false stops it.
    // The view is copied into a string at once, since it need not outlive the call. The list is
    // shared by several readers below, which is why a later check looks only at its last entry.
    auto take = [&](std::string_view l) {
        got.emplace_back(l);
        return true;
    };
    streams::LineReader r(16);
    // "b" is held back until the next feed completes it as "bc". Just one \r before a \n belongs
    // to the line end, so "d\r\r\n" gives "d\r". The unfinished "last\r" is delivered by finish()
    // with its \r kept, because no \n followed it.
    EXPECT_EQ(r.feed("a\r\nb", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.feed("c\n\nd\r\r\n", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.feed("last\r", take), streams::LineReader::Status::More);
    EXPECT_EQ(r.finish(take), streams::LineReader::Status::More);
    EXPECT_EQ(got, (S{"a", "bc", "", "d\r", "last\r"}));

    streams::LineReader bad;
    // Lines before the bad bytes are still delivered, so "ok" arrives. The bytes that are not
    // UTF-8 then end the reading, and "never" is not handed over although its line is complete.
    EXPECT_EQ(bad.feed("ok\n\xff\xfe\nnever\n", take), streams::LineReader::Status::Error);
    EXPECT_EQ(got.back(), "ok");
    streams::LineReader long_line(16);
    // The limit applies to a line gathered over several feeds: 10 bytes fit within 16, but the
    // next 10 make it 20, and the reader fails even though that feed also brings the \n.
    EXPECT_EQ(long_line.feed(std::string(10, 'x'), take), streams::LineReader::Status::More);
    EXPECT_EQ(long_line.feed(std::string(10, 'x') + "\n", take), streams::LineReader::Status::Error);
    streams::LineReader stop;
    EXPECT_EQ(stop.feed("a\nb\n", [](std::string_view) { return false; }), streams::LineReader::Status::Stopped);
}

TEST(MediaType, ParsedAndDecoded) {
    // Type, subtype and parameter names are lowered, while the value keeps its case: "ISO-8859-1"
    // stays as written. Its quotes go, as the value is a plain token without them, and the spacing
    // around ";" is made uniform.
    auto m = box::parse_media_type("Text/Plain ; Charset=\"ISO-8859-1\";format=flowed");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->text(), "text/plain; charset=ISO-8859-1; format=flowed");
    // This parser is strict: one bad parameter or a trailing ";" refuses the whole text.
    // decode_body is more lenient about the same forms, as the charset test further down shows, so
    // the two must not be expected to agree.
    for (const char* bad : {"", "text", "text/", "/plain", "text/plain;", "text/plain; a", "te xt/plain", "text/plain; a=\"b",
                            "text/plain; a=b c"})
        EXPECT_FALSE(box::parse_media_type(bad).has_value()) << bad;
    // The label latin1 is read as windows-1252, which is why 0x80 gives the euro sign. 0x81 has no
    // letter there and comes out as the control U+0081, in UTF-8 the bytes C2 81.
    EXPECT_EQ(box::decode_body("\xe9\x80\x81", "text/plain; charset=latin1"), "é€\xc2\x81");
    EXPECT_EQ(box::decode_body("\xe9", "text/plain; charset=us-ascii"), "é");
    EXPECT_EQ(box::decode_body("\xc1\xe0", "text/plain; charset=iso-8859-2"), "Áŕ");
    EXPECT_EQ(box::decode_body("\xef\xbb\xbfok", "text/plain; charset=latin1"), "ok");  // the BOM decides
    EXPECT_EQ(box::decode_body(std::string("\0h\0i", 4), "text/plain; charset=utf-16be"), "hi");
    // Plain "utf-16" means little-endian: 68 00 is "h". 3D D8 is then 0xD83D, the first half of a
    // surrogate pair whose second half never comes, so it costs one U+FFFD. The explicit length is
    // needed because a string built from the bare literal would end at its first zero byte.
    EXPECT_EQ(box::decode_body(std::string("h\0\x3d\xd8", 4), "text/plain; charset=utf-16"), "h\xef\xbf\xbd");
    EXPECT_EQ(box::decode_body("a\xffz", std::nullopt), "a\xef\xbf\xbdz");
    EXPECT_EQ(box::decode_body("\x82\xa0", "text/plain; charset=shift_jis"), "\xe3\x81\x82");
}

// Every label browsers know, grouped by the encoding it names, with a sample that only that
// encoding reads as the given text; a label in any case and with white space around it.
TEST(MediaType, EveryStandardLabelDecodesItsEncoding) {
    // All labels in a row share one sample. The bytes are a std::string and not a C string because
    // the UTF-16 rows contain zero bytes.
    struct Case {
        std::vector<const char*> labels;
        std::string bytes;
        std::string text;
    };
    // Two rows do not decode in the usual sense. The labels grouped with "replacement" turn any
    // non-empty body into a single U+FFFD, however long it is: "ab\xe9" gives one, not three.
    // "x-user-defined" keeps ASCII and moves the upper bytes into the private use area, so 0x80
    // becomes U+F780, the bytes EF 9E 80.
    const std::vector<Case> cases = {
        {{"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}, "\xc3\xa9", "é"},
        {{"866", "cp866", "csibm866", "ibm866"}, "\x80", "А"},
        {{"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}, "\xa1", "Ą"},
        {{"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}, "\xa1", "Ħ"},
        {{"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}, "\xa2", "ĸ"},
        {{"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}, "\xb0", "А"},
        {{"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
          "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}, "\xc7", "ا"},
        {{"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
          "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}, "\xe1", "α"},
        {{"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
          "iso_8859-8", "iso_8859-8:1988", "visual"}, "\xe0", "א"},
        {{"csiso88598i", "iso-8859-8-i", "logical"}, "\xe0", "א"},
        {{"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}, "\xbd", "―"},
        {{"iso-8859-13", "iso8859-13", "iso885913"}, "\xa1", "”"},
        {{"iso-8859-14", "iso8859-14", "iso885914"}, "\xa1", "Ḃ"},
        {{"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}, "\xa4", "€"},
        {{"iso-8859-16"}, "\xa5", "„"},
        {{"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}, "\xc1", "а"},
        {{"koi8-ru", "koi8-u"}, "\xae", "ў"},
        {{"csmacintosh", "mac", "macintosh", "x-mac-roman"}, "\x80", "Ä"},
        {{"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}, "\xa1", "ก"},
        {{"cp1250", "windows-1250", "x-cp1250"}, "\x8a", "Š"},
        {{"cp1251", "windows-1251", "x-cp1251"}, "\xc0", "А"},
        {{"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
          "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}, "\x80", "€"},
        {{"cp1253", "windows-1253", "x-cp1253"}, "\xe1", "α"},
        {{"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5",
          "latin5", "windows-1254", "x-cp1254"}, "\xd0", "Ğ"},
        {{"cp1255", "windows-1255", "x-cp1255"}, "\xe0", "א"},
        {{"cp1256", "windows-1256", "x-cp1256"}, "\xc7", "ا"},
        {{"cp1257", "windows-1257", "x-cp1257"}, "\xc0", "Ą"},
        {{"cp1258", "windows-1258", "x-cp1258"}, "\xc3", "Ă"},
        {{"x-mac-cyrillic", "x-mac-ukrainian"}, "\x80", "А"},
        {{"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}, "\x80\xc4\xe3", "€你"},
        {{"gb18030"}, "\xc4\xe3", "你"},
        {{"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}, "\xa4\x40", "一"},
        {{"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}, "\xa4\xa2", "あ"},
        {{"csiso2022jp", "iso-2022-jp"}, "\x1b$B\x24\x22\x1b(B", "あ"},
        {{"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}, "\x82\xa0", "あ"},
        {{"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
          "ksc_5601", "windows-949"}, "\xb0\xa1", "가"},
        {{"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}, "ab\xe9", "\xef\xbf\xbd"},
        {{"unicodefffe", "utf-16be"}, std::string("\0\xe9", 2), "é"},
        {{"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}, std::string("\xe9\0", 2), "é"},
        {{"x-user-defined"}, "a\x80", "a\xef\x9e\x80"},
    };
    for (const auto& c : cases) {
        for (const char* label : c.labels) {
            // quoted: some labels hold a ":", which a token cannot
            EXPECT_EQ(box::decode_body(c.bytes, std::string("text/plain; charset=\"") + label + "\""), c.text) << label;
            std::string shouted;
            for (const char* p = label; *p; ++p) shouted.push_back(static_cast<char>(std::toupper(*p)));
            // The space and the tab are inside the quotes, so they are part of the parameter's
            // value and it is the label lookup that has to trim them. White space outside the
            // quotes would test the parameter parsing instead.
            EXPECT_EQ(box::decode_body(c.bytes, "text/plain; charset=\" " + shouted + "\t\""), c.text) << shouted;
        }
    }
    // The encodings browsers refuse give nothing for nothing; an unknown label is read as UTF-8.
    EXPECT_EQ(box::decode_body("", "text/plain; charset=iso-2022-kr"), "");
    EXPECT_EQ(box::decode_body("caf\xc3\xa9 \xff", "text/plain; charset=x-unheard-of"), "café \xef\xbf\xbd");
    EXPECT_EQ(box::decode_body("caf\xc3\xa9", "text/plain; charset=\"\""), "café");
}

// Decoding as the Encoding Standard does: one U+FFFD per bad sequence, nothing else lost, no
// letter joined with the accents after it, the mode of an ISO-2022-JP run kept after an error.
// Each expected text is what a standard decoder (TextDecoder) gives for the bytes, except where
// its EUC-KR lacks the Windows extension that the standard's index holds (B0 41 is U+CE9A).
TEST(MediaType, BadSequencesCostOneReplacementAndNothingElse) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const std::string esc = "\x1b";
    // Some literals are split, such as "abc\xd9" "d", because a hex escape takes in every hex
    // digit after it and would swallow the "d". A failed sequence gives back the ASCII bytes it
    // had taken: in the gbk row 81 30 starts a four-byte form, "a" breaks it, and the result is
    // one U+FFFD followed by "0a". At the end of input, the three bytes 81 30 81 cost one
    // replacement together.
    const std::vector<Case> cases = {
        {"windows-1255", "abc\x81", "abc\xc2\x81"},
        {"windows-1255", "abc\xd9" "d", "abc\xef\xbf\xbd" "d"},
        {"windows-1255", "\xf9\xcc\xc1\xff", "\xd7\xa9\xd6\xbc\xd6\xb1\xef\xbf\xbd"},  // shin, dagesh, hataf segol: three
        {"windows-1258", "abc\x81", "abc\xc2\x81"},
        {"windows-1258", "a\xcc" "e\xec", "a\xcc\x80" "e\xcc\x81"},                    // letters and accents stay apart
        {"windows-1250", "a\x81" "b\x98", "a\xc2\x81" "b\xc2\x98"},                    // unused: the C1 controls
        {"windows-1257", "\x8a\xa1\xc0", "\xc2\x8a\xef\xbf\xbd\xc4\x84"},
        {"iso-8859-7", "\xe1\xae\xe2", "\xce\xb1\xef\xbf\xbd\xce\xb2"},
        {"iso-2022-jp", esc + "$B0!\x80" "0!" + esc + "(Ba", "\xe4\xba\x9c\xef\xbf\xbd\xe4\xba\x9c" "a"},
        {"iso-2022-jp", esc + "(I1\x7f" "2", "\xef\xbd\xb1\xef\xbf\xbd\xef\xbd\xb2"},
        {"iso-2022-jp", esc + "(J\\~", "\xc2\xa5\xe2\x80\xbe"},
        {"iso-2022-jp", esc + "$B" + esc + "(Ba", "\xef\xbf\xbd" "a"},                  // two escapes in a row
        {"iso-2022-jp", "a" + esc + ")b", "a\xef\xbf\xbd)b"},
        {"iso-2022-jp", esc + "$B0", "\xef\xbf\xbd"},
        {"shift_jis", "\x82\xa0\x81\x41\x82 a", "\xe3\x81\x82\xe3\x80\x81\xef\xbf\xbd a"},
        {"shift_jis", "a\x82", "a\xef\xbf\xbd"},
        {"euc-jp", "\xa4\xa2\xa4" "A\x8e\xb1\x8f\xb0\xa1", "\xe3\x81\x82\xef\xbf\xbd" "A\xef\xbd\xb1\xe4\xb8\x82"},
        {"euc-kr", "\xb0\xa1\xb0" "A\xb0[\xb0 ", "\xea\xb0\x80\xec\xba\x9a\xef\xbf\xbd[\xef\xbf\xbd "},
        {"big5", "\xa4\x40\xa4 ", "\xe4\xb8\x80\xef\xbf\xbd "},
        {"gb18030", "\xc4\xe3\xc4 \x81\x30\x81\x30\x80", "\xe4\xbd\xa0\xef\xbf\xbd \xc2\x80\xe2\x82\xac"},
        {"gb18030", "\x81\x30\x81", "\xef\xbf\xbd"},
        {"gbk", "\x81\x30" "a", "\xef\xbf\xbd" "0a"},
        {"utf-8", "a\xe2\x82" "b\xf0\x9f\x98", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string hex;
        // The loop variable has to be unsigned: where char is signed, a byte such as 0xE1 would be
        // negative and its shift would index before the digit string. The hex goes into the
        // failure message, since the raw bytes are often not printable.
        for (unsigned char b : c.bytes) {
            hex.push_back("0123456789abcdef"[b >> 4]);
            hex.push_back("0123456789abcdef"[b & 15]);
            hex.push_back(' ');
        }
        EXPECT_EQ(box::decode_body(c.bytes, std::string("text/plain; charset=") + c.label), c.text) << c.label << ": " << hex;
    }
}

// The charset is read from a Content-Type as browsers read it (the value of every Content-Type
// header joined by ", "): a parameter that does not parse is skipped, not the charset; an
// unquoted value runs to the next ";"; the last type that parses decides.
TEST(MediaType, TheCharsetIsReadAsBrowsersReadIt) {
    // One byte tells which charset won: 0xE1 is alpha in iso-8859-7 and a-acute in windows-1252,
    // while in UTF-8 it only opens a longer sequence and, standing alone, becomes U+FFFD.
    const std::string alpha = "\xce\xb1", a_acute = "\xc3\xa1", bad = "\xef\xbf\xbd";
    struct Case {
        const char* content_type;
        std::string text;  // of the byte 0xE1
    };
    // Within one type the first charset wins. Across joined values, a later type that repeats the
    // earlier one without a charset keeps the earlier charset, so "text/plain" after "text/plain;
    // charset=iso-8859-7" still gives alpha, whereas "text/html" drops it. "charset = " is not
    // recognised because the blank before "=" becomes part of the name.
    const std::vector<Case> cases = {
        {"text/plain; charset=iso-8859-7;", alpha},
        {"text/plain; foo; charset=iso-8859-7", alpha},
        {"text/plain; a b=c; charset=iso-8859-7", alpha},
        {"text/plain; charset=iso-8859-7,", alpha},
        {"text/plain; charset=iso_8859-7:1987", alpha},
        {"text/plain; charset=\"iso-8859-7\" junk; format=x", alpha},
        {"text/plain; charset=\"iso\\-8859-7", alpha},
        {"text/plain; charset=iso-8859-7; charset=utf-8", alpha},
        {"  text/plain;charset=iso-8859-7 \t", alpha},
        {"text/plain; charset=iso-8859-7, text/plain", alpha},
        {"text/plain; charset=iso-8859-7, */*", alpha},
        {"text/plain; charset=iso-8859-7, nonsense", alpha},
        {"text/plain; charset=iso-8859-7, text/plain; charset=windows-1252", a_acute},
        {"text/html; charset=windows-1252, text/plain; charset=\"iso-8859-7, x\"", bad},  // an unknown label: UTF-8
        {"text/plain; charset=iso-8859-7, text/html", bad},
        {"text/plain; charset = iso-8859-7", bad},
        {"text/plain; charset=", bad},
        {"plain; charset=iso-8859-7", bad},
    };
    for (const auto& c : cases) EXPECT_EQ(box::decode_body("\xe1", c.content_type), c.text) << c.content_type;
}

TEST(SaveIntoFolder, BaseNamesAndNumberedNames) {
    // The last path component is used, so no folder part of the given name survives. Trailing "/"
    // and "/." are passed over ("a/." gives "a"), but ".." is not resolved: it gives the fallback
    // "download", as does a name with nothing left. A backslash is an ordinary character here, not
    // a separator.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"reports/q3.pdf", "q3.pdf"}, {"../../etc/hosts", "hosts"}, {"", "download"}, {"..", "download"},
        {"a/..", "download"},         {"a/b/", "b"},                {"./", "download"}, {"a/.", "a"},
        {"/", "download"},            {"x\\y", "x\\y"},
    };
    for (const auto& [in, want] : names) EXPECT_EQ(box::save_base_name(in), want) << in;

    orvik::testing::PrivateDir dir("orvik-save");
    const std::string folder = dir.path().string();
    // Success and failure are both turned into one string, the final file name or "code: message",
    // so a single comparison covers either and a failure shows its reason.
    auto save = [&](const std::string& base) {
        auto r = box::save_into(folder, base, "x");
        return r ? fs::path(*r).filename().string() : r.error().code + ": " + r.error().message;
    };
    // The order of the saves matters: each one leaves its file in the folder, and the next save of
    // the same name must step aside to a number instead of overwriting. The number goes before the
    // last dot, so "a." becomes "a (1)." and "x.tar.gz" becomes "x.tar (1).gz".
    EXPECT_EQ(save("notes"), "notes");
    EXPECT_EQ(save("notes"), "notes (1)");
    EXPECT_EQ(save("a."), "a.");
    EXPECT_EQ(save("a."), "a (1).");
    EXPECT_EQ(save("x.tar.gz"), "x.tar.gz");
    EXPECT_EQ(save("x.tar.gz"), "x.tar (1).gz");
    // Names longer than a file name may be: the stem is cut on a character's boundary, the
    // number and the extension kept; an extension that leaves no room is cut as part of the name.
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The limit is 255 bytes, not characters. "é" takes 2 bytes and ".pdf" 4, so 125 of them make
    // 254 and one more would make 256. With " (1)" another 4 bytes go: 247 are left for the stem,
    // room for 123.
    EXPECT_EQ(save(times("é", 140) + ".pdf"), times("é", 125) + ".pdf");
    EXPECT_EQ(save(times("é", 140) + ".pdf"), times("é", 123) + " (1).pdf");
    // The same sum with 3-byte characters: 251 bytes hold 83 of them, with 2 bytes left unused so
    // that no character is split. With the number, 247 bytes hold 82.
    EXPECT_EQ(save(times("€", 100) + ".txt"), times("€", 83) + ".txt");
    EXPECT_EQ(save(times("€", 100) + ".txt"), times("€", 82) + " (1).txt");
    // The part after the dot is 300 bytes, so it cannot be kept whole. The name is then cut as if
    // it had no extension: 2 + 253 = 255. The number consequently goes at the very end, 2 + 249 +
    // 4 = 255.
    EXPECT_EQ(save("a." + times("b", 300)), "a." + times("b", 253));
    EXPECT_EQ(save("a." + times("b", 300)), "a." + times("b", 249) + " (1)");
    EXPECT_EQ(save(times("c", 255)), times("c", 255));
    // Each temporary stream creates an empty file and closes it at once. Together with "full.txt"
    // all 1000 candidate names then exist, and the save has to give up with an error and must not
    // overwrite one or count further.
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
    // The value is copied before HOME is changed, because setenv and unsetenv may invalidate what
    // getenv returned. Afterwards the old pointer serves only to tell whether HOME had been set.
    std::string saved = old ? old : "";
    ::setenv("HOME", "/some/home/", 1);
    // The slash at the end of HOME is not doubled in the result.
    EXPECT_EQ(*box::downloads_folder(), "/some/home/Downloads");
    ::unsetenv("HOME");
    auto fallback = box::downloads_folder();
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    EXPECT_TRUE(fallback->ends_with("/Downloads")) << *fallback;
    // The suffix check alone would also accept a bare "/Downloads", which is what an empty home
    // folder would give; the length rules that out.
    EXPECT_GT(fallback->size(), std::string("/Downloads").size());
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(StreamRegistry, RegisterStopAndUnregister) {
    StreamRegistry r;
    // Copies of a registry are handles to the same streams: "b" is registered again through this
    // copy below and stopped through the original.
    StreamRegistry same = r;
    CancelFlag a = r.register_stream("a");
    CancelFlag replaced = r.register_stream("b");
    // Registering an id a second time replaces its flag, so the size stays at two. A later stop
    // reaches only the newest flag, and whoever holds the replaced one is not told.
    CancelFlag b = same.register_stream("b");
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(r.stop("b"));
    EXPECT_TRUE(b->load());
    EXPECT_FALSE(replaced->load());
    // A stop also removes the entry, so repeating it finds nothing and returns false.
    // Unregistering, by contrast, leaves the flag unset and may be repeated without effect.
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
    // Called on the worker's thread while the test's thread may be reading, hence the lock here
    // and in got(), which hands out a copy so that the caller does not need the lock afterwards.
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

// Runs one stream on its own thread against the test server. join() must be called once before the
// object goes, since destroying a std::thread that is still joinable ends the process. The thread
// keeps a pointer to this object, so it must also stay where it was built.
struct Worker {
    std::shared_ptr<Collect> channel = std::make_shared<Collect>();
    StreamRegistry registry;
    CancelFlag cancel;
    std::thread worker;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Written by the worker's thread without a lock, so it may be read only after join().
    std::chrono::milliseconds took{0};

    Worker(const BoxDouble& box, const std::string& path, streams::LineRule rule, streams::OnStop on_stop) {
        // Registered before the thread starts, so that a test can stop "s1" right after
        // construction and be sure to find it.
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
        // The thread starts in the constructor's body, when all members are already initialised,
        // including those declared after it. The lambda is mutable because the job is moved out of
        // it into run_stream.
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
    // Six gaps of 300 ms add up to 1.8 seconds, well over the one-second limit, yet no single gap
    // reaches it. The stream survives only if the limit counts from the last bytes received and
    // not from the start.
    for (int i = 0; i < 6; ++i) slow.push_back({300ms, sse_event("stream", R"({"content":"x","message_id":"m"})")});
    slow.push_back({0ms, sse_event("done", "{}")});
    box.on("POST", "/slow", BoxReply::sse(slow));
    // Here the gap of 1600 ms is over the limit, so the "end" event comes too late and must not
    // appear; the page gets the "broken" error in its place.
    box.on("POST", "/silent", BoxReply::sse({{0ms, sse_event("start", R"({"message_id":"m"})")},
                                          {1600ms, sse_event("end", R"({"message_id":"m"})")}}));
    Worker a(box, "/slow", streams::chat_rule(), streams::OnStop::SendDone);
    Worker b(box, "/silent", streams::chat_rule(), streams::OnStop::SendDone);
    a.join();
    b.join();
    // One "start", six "stream" and one "done". That all eight are recorded also shows that the
    // worker goes on after send() has returned false.
    EXPECT_EQ(a.channel->got().size(), 8u);
    EXPECT_EQ(b.channel->got(), (S{R"({"message_id":"m","type":"start"})",
                                   R"({"error":"The answer was cut off: the box sent nothing more for 1 second. Please try again.","error_code":"broken","type":"error"})"}));
    EXPECT_GE(b.took, 1000ms);
    // The worker removes its own entry before it finishes; no test code unregisters it.
    EXPECT_EQ(a.registry.size(), 0u);
    EXPECT_EQ(b.registry.size(), 0u);
}

TEST(StreamWorker, AStopDuringSilenceIsNoticedAtTheReadError) {
    BoxDouble box;
    box.on("POST", "/held", BoxReply::sse({{0ms, sse_event("start", R"({"message_id":"m"})")}}, StreamEnd::hold));
    box.on("POST", "/completion", BoxReply::sse({{0ms, sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")}}, StreamEnd::hold));
    Worker chat(box, "/held", streams::chat_rule(), streams::OnStop::SendDone);
    Worker incognito(box, "/completion", streams::completion_rule(), streams::OnStop::Silent);
    // Long enough for the first event to arrive and well below the one-second limit, so the stop
    // falls into the silence that follows.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(chat.registry.stop("s1"));
    EXPECT_TRUE(incognito.registry.stop("s1"));
    chat.join();
    incognito.join();
    // Both runs hit the silence limit with the flag set, so neither reports an error. What comes
    // instead depends on the job's stop mode: SendDone adds a "done" event, Silent adds nothing.
    EXPECT_EQ(chat.channel->got(), (S{R"({"message_id":"m","type":"start"})", R"({"type":"done"})"}));
    EXPECT_EQ(incognito.channel->got(), (S{R"({"content":"x","type":"stream"})"}));
    // Comes after both joins, so the workers ended by themselves and not because the server let
    // go.
    box.release_held();
}

TEST(StreamWorker, AStopBeforeTheStatusKeepsTheErrorEvent) {
    BoxDouble box;
    box.on("POST", "/late", BoxReply::text(503, "later").with_delay(300ms));
    // The content chunk after "[DONE]" must not reach the page: the worker stops reading at the
    // marker and sends only "done".
    box.on("POST", "/done", BoxReply::sse({{0ms, sse_data("[DONE]")}, {0ms, sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")}}));
    Worker late(box, "/late", streams::chat_rule(), streams::OnStop::SendDone);
    late.registry.stop("s1");
    Worker done(box, "/done", streams::completion_rule(), streams::OnStop::Silent);
    late.join();
    done.join();
    // The stop was set while the reply was still 300 ms away, yet the failed status wins: the page
    // gets the HTTP error and no "done".
    EXPECT_EQ(late.channel->got(), (S{R"({"error":"HTTP 503 Service Unavailable: later","error_code":"upstream_error","type":"error"})"}));
    EXPECT_EQ(done.channel->got(), (S{R"({"type":"done"})"}));
}

TEST(StreamWorker, AnErrorBodyIsQuotedBounded) {
    BoxDouble box;
    box.on("POST", "/big", BoxReply::text(500, std::string(100000, 'e')));
    box.on("POST", "/endless", BoxReply::endless(502));
    Worker big(box, "/big", streams::chat_rule(), streams::OnStop::SendDone);
    Worker endless(box, "/endless", streams::chat_rule(), streams::OnStop::SendDone);
    // Joining is itself part of the check: a worker that tried to read the whole error body of
    // "/endless" would not come back.
    big.join();
    endless.join();
    // An assertion and not an expectation, because the lines after it index the first message,
    // which would be out of range in an empty list.
    ASSERT_EQ(big.channel->got().size(), 1u);
    // Of the 100000 bytes only the beginning is quoted. The bound is on the whole event text, JSON
    // around the quote included, and the "…" marks that something was cut off.
    EXPECT_LT(big.channel->got()[0].size(), 4200u);
    EXPECT_NE(big.channel->got()[0].find("…"), std::string::npos);
    ASSERT_EQ(endless.channel->got().size(), 1u);
    EXPECT_NE(endless.channel->got()[0].find("…"), std::string::npos);  // quoted from its start, never read on
}
