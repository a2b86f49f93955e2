#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json.hpp"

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

TEST(StrictJson, KeepsKeyOrderAndNumberKinds) {
    auto j = parse_strict(R"({"z":1,"a":1.0,"m":1e3,"n":-4})");
    ASSERT_TRUE(j);
    EXPECT_EQ(dump_compact(*j), R"({"z":1,"a":1.0,"m":1000.0,"n":-4})");
    EXPECT_TRUE((*j)["z"].is_number_unsigned());
    EXPECT_TRUE((*j)["a"].is_number_float());
    EXPECT_TRUE((*j)["m"].is_number_float());
}

TEST(StrictJson, FieldReadersAreExact) {
    auto obj = *parse_strict(R"({"p":443,"big":70000,"f":443.0,"s":"443","neg":-1,"nul":null})");
    EXPECT_EQ(*read_uint(obj, "p", Presence::Required, 65535, "u16").value(), 443u);
    EXPECT_EQ(read_uint(obj, "big", Presence::Required, 65535, "u16").error().text,
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_uint(obj, "f", Presence::Required, 65535, "u16").error().text,
              "invalid type: floating point `443.0`, expected u16");
    EXPECT_EQ(read_uint(obj, "s", Presence::Required, 65535, "u16").error().text,
              "invalid type: string \"443\", expected u16");
    EXPECT_FALSE(read_uint(obj, "neg", Presence::Required).has_value());
    EXPECT_EQ(read_uint(obj, "missing", Presence::Required).error().text, "missing field `missing`");
    EXPECT_FALSE(read_uint(obj, "nul", Presence::Optional).value().has_value());
    EXPECT_FALSE(read_string(obj, "missing", Presence::Optional).value().has_value());
    EXPECT_FALSE(read_string(obj, "nul", Presence::Required).has_value());
}

TEST(CommandErrorJson, CodeThenMessage) {
    EXPECT_EQ(dump_compact(to_json(CommandError{"internal_error", "Background task failed: x"})),
              R"({"code":"internal_error","message":"Background task failed: x"})");
}
