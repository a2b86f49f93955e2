#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace orvik;

TEST(Text, Trims) {
    struct Case {
        const char* in;
        const char* ascii;
        const char* unicode;
    } cases[] = {
        {"  x y\t\r\n", "x y", "x y"},
        {"\v\fx\v\f", "x", "x"},
        {"\u00A0x\u2003", "\u00A0x\u2003", "x"},          // no-break and em space: Unicode only
        {"\u3000\u205F x \u2028\u0085", "\u3000\u205F x \u2028\u0085", "x"},
        {"\xff x \xff", "\xff x \xff", "\xff x \xff"},  // an ill-formed byte is not white space
        {" \xe2\x80", "\xe2\x80", "\xe2\x80"},          // a cut sequence at the end stays
        {"\u200Bx", "\u200Bx", "\u200Bx"},              // zero width space is not white space
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << c.in;
        EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << c.in;
    }
}

TEST(Text, AsciiCaseOnly) {
    EXPECT_TRUE(text::ascii_iequals("Orvik-A1.LOCAL", "orvik-a1.local"));
    EXPECT_FALSE(text::ascii_iequals("orvik", "orvik "));
    EXPECT_FALSE(text::ascii_iequals("\u00C9", "\u00E9"));  // É and é differ: ASCII letters only
    EXPECT_EQ(text::ascii_lower("AbC-\u00C9"), "abc-\u00C9");
}
