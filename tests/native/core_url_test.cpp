/*
 * Checks host validation, URL escaping and UTF-8 repair against fixed inputs and exact expected
 * answers. The cases cover inputs that could change meaning inside a URL, such as a slash, an at
 * sign, a line break or a NUL, and byte runs that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "core/url.hpp"

using namespace orvik;

TEST(Url, HostValidation) {
    struct Case {
        const char* host;
        bool valid;
    } cases[] = {
        {"box.local", true},     {"orvik-box", true},       {"127.0.0.1", true},
        {"::1", true},           {"[::1]", true},           {"fe80::1", true},
        {"a.b.c.", true},        {"", false},               {"-bad.local", false},
        {"bad-.local", false},   {"a..b", false},           {"box.local/evil", false},
        {"box local", false},    {"box@evil", false},       {"under_score", true},
        {"1.2.3", false},        {"999.1.1.1", false},      {"box.local:8080", false},
        {"_orvik.local", true},  {"desk_pc.lan", true},     {"a_-b", true},
        {"_-a", true},           {"a_", true},              {"127.5", false},
        {"a.1_", true},          {"x\ty", false},           {"box.local\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url::is_valid_host(c.host), c.valid) << c.host;
    // A NUL byte must not turn one host into a shorter, different one.
    EXPECT_FALSE(url::is_valid_host(std::string_view("127.0.0.1\0x", 11)));
    // The length 5 keeps the NUL and the x in the view; built from the bare literal, it would end
    // at "::1" and count as an address.
    EXPECT_FALSE(url::is_ip_literal(std::string_view("::1\0x", 5)));
    EXPECT_EQ(url::host_for_url("::1"), "[::1]");
    EXPECT_EQ(url::host_for_url("box.local"), "box.local");
}

TEST(Url, PathSegmentsAndFormValues) {
    EXPECT_EQ(url::path_segment("a/b c").value(), "a%2Fb%20c");
    // Dot segments and an empty segment would change which path the URL names, and escaping cannot
    // prevent that, so they yield no value.
    EXPECT_FALSE(url::path_segment(".."));
    EXPECT_FALSE(url::path_segment("."));
    EXPECT_FALSE(url::path_segment(""));
    EXPECT_EQ(url::form_value("a b&c=d"), "a+b%26c%3Dd");
}

#include "core/text.hpp"

TEST(Text, Utf8LossyReplacesEachIllFormedRun) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::text::utf8_lossy(c.in), c.out);
        // Valid text passes through unchanged and a replacement alters the string, so validity
        // must agree with input equalling output.
        EXPECT_EQ(orvik::text::is_valid_utf8(c.in), c.in == c.out);
    }
}
