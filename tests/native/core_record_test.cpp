/*
 * Checks how a table of fields drives both reading JSON into a struct and writing it back, and how
 * TRY passes errors up. Box nests Peer directly and in a vector, so a single parse goes through
 * both tables, and an error from the inner one comes out as the result of the whole parse. The
 * tests cover the object form, the array form, defaults and a round trip. Error texts are compared
 * whole, so a change of wording in the record code fails here.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/record.hpp"

namespace demo {
using namespace orvik;

struct Peer {
    std::string id;
    std::optional<std::string> label;
    // The initializer is the value a read leaves when the member is absent, which the defaults
    // test relies on.
    std::uint32_t weight = 7;
};

constexpr auto record_table(records::Of<Peer>) {
    using enum records::Need;
    // A field without a need, such as id, must be present. Nullable accepts null or absence, while
    // Optional accepts absence but not null.
    return records::table("struct Peer", records::field("id", &Peer::id), records::field("label", &Peer::label, Nullable),
                      records::field("weight", &Peer::weight, Optional));
}

struct Box {
    std::optional<std::string> name;
    std::string host;
    // Required by the table, so a text without it is refused and this zero never stands in for a
    // missing port.
    std::uint16_t port = 0;
    bool pinned = false;
    std::int64_t skew = 0;
    int level = 1;
    Peer owner;
    std::vector<Peer> peers;
};

constexpr auto record_table(records::Of<Box>) {
    using enum records::Need;
    // The order here is a contract: it is the order of members when writing and the position of
    // each element in the array form. Moving a line changes both, so the array texts and the
    // expected output below must move with it.
    return records::table("struct Box", records::field("name", &Box::name, Nullable), records::field("host", &Box::host),
                      records::field("port", &Box::port), records::field("pinned", &Box::pinned, Optional),
                      records::field("skew", &Box::skew, Optional), records::field("level", &Box::level, Optional).range(1, 5),
                      records::field("owner", &Box::owner), records::field("peers", &Box::peers, Optional));
}
}  // namespace demo

using namespace orvik;
using demo::Box;

namespace {
constexpr const char* kOwner = R"("owner":{"id":"o"})";
// Adds the required owner, so a row can vary the other members alone: "port":80 becomes
// {"port":80,"owner":{"id":"o"}}. The argument must not be empty, or the text would start with a
// comma.
std::string obj(const std::string& members) { return "{" + members + "," + kOwner + "}"; }
}  // namespace

TEST(RecordTable, ReadsTheObjectFormWithTodaysTexts) {
    // Number rows sit just past a limit or differ in kind: 9223372036854775808 is one above the
    // i64 maximum, 4294967296 one above that of u32, and 1e2 is refused for u16 because it reads
    // as floating point although its value is whole.
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {obj(R"("host":"h","port":80)"), ""},
        {obj(R"("host":"h","port":80,"extra":[1,{"x":2}])"), ""},       // unknown members skipped
        {obj(R"("host":"h","port":80,"name":null,"skew":-5)"), ""},
        {obj(R"("port":80)"), "missing field `host`"},
        {R"({"host":"h","port":80})", "missing field `owner`"},
        {obj(R"("host":5,"port":80)"), "invalid type: integer `5`, expected a string"},
        {obj(R"("host":null,"port":80)"), "invalid type: null, expected a string"},
        {obj(R"("host":"h","port":"80")"), "invalid type: string \"80\", expected u16"},
        {obj(R"("host":"h","port":80.0)"), "invalid type: floating point `80.0`, expected u16"},
        {obj(R"("host":"h","port":1e2)"), "invalid type: floating point `100.0`, expected u16"},
        {obj(R"("host":"h","port":70000)"), "invalid value: integer `70000`, expected u16"},
        {obj(R"("host":"h","port":-1)"), "invalid value: integer `-1`, expected u16"},
        {obj(R"("host":"h","port":80,"pinned":null)"), "invalid type: null, expected a boolean"},
        {obj(R"("host":"h","port":80,"pinned":"yes")"), "invalid type: string \"yes\", expected a boolean"},
        {obj(R"("host":"h","port":80,"skew":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {obj(R"("host":"h","port":80,"level":0)"), "invalid value: integer `0`, expected an integer from 1 to 5"},
        {obj(R"("host":"h","port":80,"level":6)"), "invalid value: integer `6`, expected an integer from 1 to 5"},
        {obj(R"("host":"h","port":80,"name":7)"), "invalid type: integer `7`, expected a string"},
        // required fields are checked before the others
        {obj(R"("name":7,"port":80)"), "missing field `host`"},
        {R"({"host":"h","port":80,"owner":"o"})", "invalid type: string \"o\", expected struct Peer"},
        {R"({"host":"h","port":80,"owner":{}})", "missing field `id`"},
        {obj(R"("host":"h","port":80,"peers":{})"), "invalid type: map, expected a sequence"},
        {obj(R"("host":"h","port":80,"peers":[{"id":"a"},{"id":1}])"), "invalid type: integer `1`, expected a string"},
        {obj(R"("host":"h","port":80,"peers":[{"id":"a","weight":4294967296}])"),
         "invalid value: integer `4294967296`, expected u32"},
        {"[]", "invalid type: sequence, expected struct Box"},  // object form only
        {"\"x\"", "invalid type: string \"x\", expected struct Box"},
    };
    for (const auto& c : cases) {
        auto r = records::parse<Box>(c.text);
        // The streamed r.error() is evaluated just when the expectation fails, so it is not called
        // on a successful result.
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error();
        else
            EXPECT_EQ(r ? std::string("(accepted)") : r.error(), c.error) << c.text;
    }
}

TEST(RecordTable, FillsDefaultsAndNone) {
    auto r = records::parse<Box>(R"({"name":"n","host":"h","port":443,"owner":{"id":"o","label":null},"peers":[{"id":"p","label":"L","weight":3}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->port, 443);
    EXPECT_FALSE(r->pinned);
    EXPECT_EQ(r->level, 1);
    // The owner's text has no weight, so Peer's initializer shows through; the peer in the list
    // gives 3 and overrides it.
    EXPECT_EQ(r->owner.weight, 7u);
    EXPECT_FALSE(r->owner.label);
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].label, "L");
    EXPECT_EQ(r->peers[0].weight, 3u);
}

TEST(RecordTable, ReadsTheArrayFormOnlyWhenAsked) {
    // Elements are matched by position, so nothing may be left out: seven elements are refused
    // although peers, the eighth, is Optional in the object form. A null does not stand for a
    // default either, as the pinned row shows.
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {R"([null,"h",80,true,-1,2,["o",null,1],[]])", ""},
        {R"([null,"h",80,true,-1,2,{"id":"o"},[["p","L",2]]])", ""},  // nested in either form
        {R"(["n","h",80,true,-1,2,["o",null,1]])", "invalid length 7, expected struct Box with 8 elements"},
        {R"([null,"h",80,null,-1,2,["o",null,1],[]])", "invalid type: null, expected a boolean"},
        {R"([null,"h",80,true,-1,2,["o"],[]])", "invalid length 1, expected struct Peer with 3 elements"},
        {R"([null,"h",80,true,-1,9,["o",null,1],[]])", "invalid value: integer `9`, expected an integer from 1 to 5"},
    };
    for (const auto& c : cases) {
        auto r = records::parse<Box>(c.text, records::Form::ObjectOrArray);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error();
        else
            EXPECT_EQ(r ? std::string("(accepted)") : r.error(), c.error) << c.text;
        // Without the form argument the same texts are refused, valid ones included, so the array
        // form stays opt-in.
        EXPECT_FALSE(records::parse<Box>(c.text).has_value()) << c.text;
    }
}

TEST(RecordTable, WritesInTableOrderAndReadsBack) {
    Box b;
    b.host = "h";
    b.port = 80;
    b.owner.id = "o";
    b.peers.push_back(demo::Peer{"p", "L", 2});
    // An empty optional is written as null and defaults are written out, so the output has every
    // table field whatever was set.
    EXPECT_EQ(dump_compact(records::write(b)),
              R"({"name":null,"host":"h","port":80,"pinned":false,"skew":0,"level":1,)"
              R"("owner":{"id":"o","label":null,"weight":7},"peers":[{"id":"p","label":"L","weight":2}]})");
    // Reads from the Json value rather than from text; the two boxes are then compared by their
    // dumps, since Box declares no equality.
    auto back = records::read<Box>(records::write(b));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(dump_compact(records::write(*back)), dump_compact(records::write(b)));
}

namespace {
Result<int> half(int n) {
    if (n % 2) return fail("odd", std::to_string(n));
    return n / 2;
}
// TRY leaves quarter with the inner error, otherwise its value goes to the outer half. For 6 the
// inner call gives 3 and the outer one fails with "3"; for 5 the inner call itself fails with "5".
Result<int> quarter(int n) { return half(TRY(half(n))); }
Result<void> check_even(int n) {
    // Used as a statement, with the int dropped: the error still has to pass into a Result of
    // another value type.
    TRY(half(n));
    return {};
}
std::expected<std::string, std::string> text_of(const Json& j) {
    if (!j.is_string()) return std::unexpected(std::string("not text"));
    return j.get<std::string>();
}
Result<std::string> upstream_text(const Json& j) {
    // The error of text_of is a plain string, so it is turned into a CommandError before TRY
    // returns it from a function whose Result carries that type.
    return TRY(map_error(text_of(j), [](std::string e) { return CommandError{"upstream_error", e}; }));
}
}  // namespace

TEST(Try, ReturnsTheErrorOrGivesTheValue) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), (CommandError{"odd", "3"}));
    EXPECT_EQ(quarter(5).error(), (CommandError{"odd", "5"}));
    EXPECT_TRUE(check_even(2).has_value());
    EXPECT_EQ(check_even(3).error().code, "odd");
    EXPECT_EQ(upstream_text(Json("x")).value(), "x");
    EXPECT_EQ(upstream_text(Json(1)).error(), (CommandError{"upstream_error", "not text"}));
}
