#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/page_json.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

using namespace orvik;

TEST(StrictJson, RefusesWhatALenientParserAccepts) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {R"(  {"a":1} )", true},
        {R"({"a":1,"a":2})", false},            // duplicate key
        {R"({"o":{"k":1,"k":1}})", false},      // duplicate key, nested
        {R"([{"k":1},{"k":1}])", true},         // same key in sibling objects is fine
        {R"({"a":1} x)", false},                // trailing text
        {R"({"a":1}{"b":2})", false},           // two values
        {"", false},
        {"\"\xff\"", false},                    // invalid UTF-8
        {"\xEF\xBB\xBF{}", false},               // byte-order mark
    };
    for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJson, DuplicatesAreFoundInLargeObjectsToo) {
    // Small objects are checked by scanning, large ones through a set: both ways, wherever the
    // repeated key falls.
    for (int members : {3, 16, 17, 200}) {
        std::string text = "{";
        for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        auto whole = parse_strict(text + "}");
        ASSERT_TRUE(whole) << members;
        EXPECT_EQ(whole->size(), static_cast<std::size_t>(members));
        EXPECT_EQ((*whole)["k" + std::to_string(members - 1)], members - 1);
        for (int again : {0, members / 2, members - 1})
            EXPECT_EQ(parse_strict(text + ",\"k" + std::to_string(again) + "\":0}").error(),
                      "duplicate field `k" + std::to_string(again) + "`")
                << members;
    }
}

TEST(StrictJson, ReadsValuesAsTheLibraryDoes) {
    // Escapes, surrogate pairs, UTF-8, and numbers at the edges of their kinds (an integer too
    // large for 64 bits is a floating-point number), read as the JSON library reads them.
    auto kinds = [](const Json& j) {
        std::string out;
        for (const auto& v : j)
            out += v.is_number_unsigned() ? 'u' : v.is_number_integer() ? 'i' : v.is_number_float() ? 'f' : '.';
        return out;
    };
    for (const char* text : {
             R"([0,-0,7,-7,0.5,-0.0,1e5,1E-3,-1.5e+7,2.5E+300,1e-400,18446744073709551615,18446744073709551616,
                9223372036854775807,-9223372036854775808,-9223372036854775809])",
             R"(["x\"\\\/\b\f\n\r\t","\u00e9\u20AC\ud83d\ude00","\u0000","caf\u00c3","café 😀"," "])",
             " \t\r\n[ {\"a\" : [ ] , \"b\" : { } } , true , false , null ] \n",
         }) {
        auto strict = parse_strict(text);
        ASSERT_TRUE(strict) << text << ": " << strict.error();
        Json lenient = Json::parse(text);
        EXPECT_EQ(dump_compact(*strict), dump_compact(lenient)) << text;
        EXPECT_EQ(kinds(*strict), kinds(lenient)) << text;
    }
    for (const char* text : {"[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[-]", "[1,]", "{,}", R"({"a" 1})", "[1 2]",
                             R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\x"])", "[\"\t\"]",
                             R"(["\u12"])", "[tru]", "[nulls]", "[1e400]", "[\"\xed\xa0\x80\"]"})
        EXPECT_FALSE(parse_strict(text)) << text;
}

TEST(StrictJson, TheFastReaderAgreesWithTheLibrary) {
    // Well-formed texts are read by a reader of our own, anything else by the library: texts
    // near well-formed ones (a byte taken out, put in or changed, from JSON's own characters)
    // must be taken or refused alike, and read into the same values of the same kinds, and
    // refused with the library's own text.
    std::function<std::string(const Json&)> kinds = [&](const Json& j) {
        std::string out(1, static_cast<char>('a' + static_cast<int>(j.type())));
        if (j.is_object())
            for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + kinds(it.value());
        else if (j.is_array())
            for (const auto& e : j) out += kinds(e);
        return out;
    };
    const std::vector<std::string> seeds = {
        R"({"data":[{"id":"m1","role":"user","content":"Hi \"there\"\n\u00e9\ud83d\ude00","n":12,"f":-1.5e3,"z":-0,"t":true,"x":null}],"next_cursor":null})",
        R"([0,-0,7,-7,0.5,-0.0,1e5,1E-3,-1.5e+7,1e-400,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"({"a":{"b":[[],{},[{}]]},"c":"\/\b\f\r\t","d":"café 😀 €","e":"\uD834\uDD1E"})",
        " \t\r\n[ {\"a\" : [ ] , \"b\" : { } } , true , false , null ] \n",
    };
    const std::string alphabet = "{}[]:,\"\\/ -+.0123456789eEtrufalsn\t\nubx\xc3\xa9\x01";
    std::mt19937 random(7);
    std::size_t taken = 0, refused = 0;
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            for (int edits = 1 + round % 3; edits > 0; --edits) {
                std::size_t at = random() % (text.size() + 1);
                char c = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                    case 0: if (at < text.size()) text.erase(at, 1); break;
                    case 1: text.insert(at, 1, c); break;
                    default: if (at < text.size()) text[at] = c;
                }
            }
            auto ours = parse_strict(text);
            auto library = parse_strict_by_library(text);
            ASSERT_EQ(ours.has_value(), library.has_value()) << text;
            if (ours) {
                ++taken;
                EXPECT_EQ(kinds(*ours), kinds(*library)) << text;
                EXPECT_EQ(ours->dump(), library->dump()) << text;
            } else {
                ++refused;
                EXPECT_EQ(ours.error(), library.error()) << text;
            }
        }
        auto whole = parse_strict(seed);
        ASSERT_TRUE(whole) << seed;
        EXPECT_EQ(kinds(*whole), kinds(*parse_strict_by_library(seed)));
    }
    EXPECT_GT(taken, 500u);  // both ways are well exercised
    EXPECT_GT(refused, 500u);
    // Duplicates in small and large objects, nesting at and past the limit, long texts.
    std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    std::string too_deep = "[" + deep_ok + "]";
    std::string large = "{";
    for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (const std::string& text : std::vector<std::string>{deep_ok, too_deep, large + "\"k39\":1}", large + "\"k40\":1}", R"({"a":1,"a":2})",
                                    "\"" + std::string(200000, 'x') + "\\n" + std::string(5, 'y') + "\""}) {
        auto ours = parse_strict(text);
        auto library = parse_strict_by_library(text);
        ASSERT_EQ(ours.has_value(), library.has_value()) << text.substr(0, 80);
        if (ours) EXPECT_EQ(ours->dump(), library->dump());
        else EXPECT_EQ(ours.error(), library.error());
    }
}

TEST(StrictJson, CompactTextIsTheLibrarysOwn) {
    // Every escape, the bytes around them, multi-byte characters and numbers are written as the
    // JSON library writes them; text that is not UTF-8 is refused the same way.
    auto library = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::strict); };
    std::string every;
    for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    for (const std::string& s : {every, std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"), std::string(),
                                 std::string("a\0b", 3)}) {
        Json j = Json::object();
        j[s] = Json::array({s, 1, -2, 0.25, 1e300, true, false, nullptr, Json::object(), Json::array()});
        EXPECT_EQ(dump_compact(j), library(j));
    }
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"}) {
        Json j = Json::array({"fine", bad});
        EXPECT_THROW(library(j), Json::type_error) << bad;
        EXPECT_THROW(dump_compact(j), Json::type_error) << bad;
        // lossy: what is ill-formed becomes U+FFFD as the library replaces it, in keys too
        Json k = Json::object({{std::string("k") + bad, Json::array({bad, std::string("a\"") + bad + "\n"})}});
        std::string lossy;
        append_compact(lossy, k, true);
        EXPECT_EQ(lossy, k.dump(-1, ' ', false, Json::error_handler_t::replace)) << bad;
    }
    // Long texts with escapes at every distance from each other and from the ends, numbers of
    // every kind, and texts after a value's own text in `out`.
    std::string mixed;
    for (int i = 0; i < 2000; ++i) mixed += std::string(static_cast<std::size_t>(i % 7), 'x') + (i % 3 ? "\"" : "\u00e9\x01\\");
    Json big = Json::array();
    for (int i = 0; i < 50; ++i)
        big.push_back(Json::object({{"text", std::string(static_cast<std::size_t>(i), 'y') + mixed},
                                    {"n", Json::array({i, -i, static_cast<std::uint64_t>(1) << 63, 1.0 / (i + 1), -0.0})}}));
    EXPECT_EQ(dump_compact(big), library(big));
    std::string after = "head:";
    append_compact(after, big);
    EXPECT_EQ(after, "head:" + library(big));
}

TEST(StrictJson, NothingAfterTheValueNotEvenANulByte) {
    using namespace std::string_view_literals;
    for (auto text : {"{\"a\":1}\0GARBAGE"sv, "{\"a\":1}\0"sv, "\0{}"sv, "{\"a\":\"x\0y\"}"sv, "[1,\0 2]"sv, "1\0"sv}) {
        auto r = parse_strict(text);
        EXPECT_FALSE(r.has_value()) << text.size();
    }
    EXPECT_EQ(parse_strict("{\"a\":1}\0x"sv).error(), "unexpected NUL byte at offset 7");
    EXPECT_EQ(dump_compact(*parse_strict(R"({"a":"x\u0000y"})")), R"({"a":"x\u0000y"})");  // escaped is fine
}

// A large text is read with its long plain literals (a file's bytes as Base64) taken out
// first: the tree is the library's own and the strict rules hold around and inside them.
TEST(StrictJson, LongPlainLiteralsInALargeTextReadAsTheLibraryReadsThem) {
    const std::string big(std::size_t{1} << 20, 'Q');
    const std::string mid(std::size_t{70} << 10, '+');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"key":"k","args":{"bytes":")" + big + R"(","n":1,"s":"a\"b"}})", true},
        {R"({"a":")" + mid + R"(","b":[")" + mid + R"(","x\\",")" + big + R"("],")" + mid + R"(":true})", true},
        {R"({"esc":"\")" + big + R"(","u":"\u00e9)" + mid + R"("})", true},  // escapes inside: read as usual
        {R"({"k":")" + big + R"(","k":")" + big + R"("})", false},           // a repeated member
        {R"({")" + big + R"(":1,")" + big + R"(":2})", false},               // a repeated long key
        {R"({"k":")" + big + R"("} x)", false},                               // something after the value
        {R"({"k":")" + big + R"(")", false},                                  // unterminated object
        {R"({"k":")" + big, false},                                           // unterminated literal
        {R"({"k":")" + big + "" + R"("})", false},                        // a control character
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text.substr(0, 60) << (r ? "" : r.error());
        if (c.ok) EXPECT_TRUE(*r == Json::parse(c.text)) << c.text.substr(0, 60);
    }
}

// An error in a large text, whose long literals are taken out before it is read, names its
// place in the text as it came, as the library's own reading of it does.
TEST(StrictJson, AnErrorInALargeTextNamesItsPlaceInTheTextAsItCame) {
    const std::string big(std::size_t{1} << 20, 'Q');
    const std::string mid(std::size_t{70} << 10, '+');
    auto library = [](const std::string& text) {
        try {
            (void)Json::parse(text);
        } catch (const Json::parse_error& e) {
            return text::utf8_lossy_bounded(e.what());
        }
        return std::string("read");
    };
    const std::string cases[] = {
        R"({"a":")" + big + R"(","b":tru})",
        R"({"a":")" + mid + R"(","b":")" + big + R"(" "c":1})",
        "{\"a\":\"" + big + "\",\n\"" + mid + "\":[1,2,]}",
        R"([")" + big + R"(",")" + mid + R"(",)" + "\x01]",
    };
    for (const auto& text : cases) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), library(text));
    }
}

// A page's text may hold half of a surrogate pair (its string cut inside a character): the page's
// reader takes it as U+FFFD, the strict reader refuses it.
TEST(PageJson, ALoneSurrogateReadsAsTheReplacementCharacter) {
    const std::string big(std::size_t{1} << 20, 'Q');
    const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
    const struct {
        std::string text;
        std::string read;  // compact, or the error
        bool strict;       // whether the strict reader takes it too
    } cases[] = {
        {R"({"s":"a\ud83d"})", R"({"s":"a)" + fffd + R"("})", false},
        {R"({"s":"\uDE00b"})", R"({"s":")" + fffd + R"(b"})", false},
        {R"({"s":"\ud83d\ud83d\ude00\ude00"})", R"({"s":")" + fffd + grin + fffd + R"("})", false},
        {R"({"\ud83d":"\\ud83d"})", R"({")" + fffd + R"(":"\\ud83d"})", false},
        {R"({"s":"\ud83d\ude00"})", R"({"s":")" + grin + R"("})", true},
        {R"({"b":")" + big + R"(","s":"\ud800"})", R"({"b":")" + big + R"(","s":")" + fffd + R"("})", false},
        // Still not JSON, its error naming its place in the text as it came.
        {R"({"s":"\ud83d",})", parse_strict(R"({"s":"\ufffd",})").error(), false},
    };
    for (const auto& c : cases) {
        auto r = parse_page_json(c.text);
        EXPECT_EQ(r ? dump_compact(*r) : r.error(), c.read) << c.text.substr(0, 40);
        EXPECT_EQ(parse_strict(c.text).has_value(), c.strict) << c.text.substr(0, 40);
    }
}

TEST(StrictJson, NestingIsBounded) {
    auto nest = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_strict(nest(kMaxJsonDepth, '[', ']')));
    EXPECT_EQ(parse_strict(nest(kMaxJsonDepth + 1, '[', ']')).error(), "nesting deeper than 512 levels");
    std::string objects;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"k":)";
    EXPECT_TRUE(parse_strict(objects + "1" + std::string(kMaxJsonDepth, '}')));
    EXPECT_FALSE(parse_strict(R"({"k":)" + objects + "1" + std::string(kMaxJsonDepth + 1, '}')));
    EXPECT_FALSE(parse_strict(nest(100000, '[', ']')));
}

TEST(StrictJson, ErrorsQuotingTheInputAreWellFormedUtf8) {
    for (const char* text : {"\xff\xfe", "{\"a\":\xff}", "{\"a\":\"\xc3\"}", "[tru\xe2\x82]", "{\"\xff\":1}"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_TRUE(text::is_valid_utf8(r.error())) << r.error();
    }
}

TEST(StrictJson, KeepsKeyOrderAndNumberKinds) {
    auto j = parse_strict(R"({"z":1,"a":1.0,"m":1e3,"n":-4})");
    ASSERT_TRUE(j);
    EXPECT_EQ(dump_compact(*j), R"({"z":1,"a":1.0,"m":1000.0,"n":-4})");
    EXPECT_TRUE((*j)["z"].is_number_unsigned());
    EXPECT_TRUE((*j)["a"].is_number_float());
    EXPECT_TRUE((*j)["m"].is_number_float());
}

namespace {
struct Exact {
    std::uint16_t p = 0;
    std::optional<std::uint64_t> n;
    std::optional<std::string> s;
};
constexpr auto record_table(records::Of<Exact>) {
    using enum records::Need;
    return records::table("struct Exact", records::field("p", &Exact::p), records::field("n", &Exact::n, Nullable),
                          records::field("s", &Exact::s, Nullable));
}
}  // namespace

TEST(StrictJson, FieldReadersAreExact) {
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"p":443})", ""},
        {R"({"p":443,"n":null,"s":null})", ""},
        {R"({"p":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"p":443.0})", "invalid type: floating point `443.0`, expected u16"},
        {R"({"p":"443"})", "invalid type: string \"443\", expected u16"},
        {R"({"p":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"n":1})", "missing field `p`"},
        {R"({"p":null})", "invalid type: null, expected u16"},
        {R"({"p":1,"n":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"p":1,"n":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = records::parse<Exact>(c.text);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
    }
    EXPECT_EQ(records::parse<Exact>(R"({"p":443,"n":18446744073709551615})")->n, UINT64_MAX);
}

TEST(CommandErrorJson, CodeThenMessage) {
    EXPECT_EQ(dump_compact(to_json(CommandError{"internal_error", "Background task failed: x"})),
              R"({"code":"internal_error","message":"Background task failed: x"})");
}
