#include "shell/grant.hpp"

#include <glib.h>

namespace orvik::shell {

bool label_matches(std::string_view pattern, std::string_view label) {
    // '*' matches any run, '?' one character; everything else literally.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p, ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++, mark = l;
        } else if (star != std::string_view::npos) {
            p = star + 1, l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_granted(const Grant& grant, std::string_view window_label, bool local_page, std::string_view cmd) {
    if (!local_page) return false;
    if (!label_matches(grant.window_pattern, window_label)) return false;
    return grant.commands.find(cmd) != grant.commands.end();
}

std::string not_allowed_by_acl(std::string_view cmd) {
    return "Command " + std::string(cmd) + " not allowed by ACL";
}

namespace {

// A word character in the Unicode sense: letters, marks, decimal and letter numbers, connector
// punctuation and the two joiners.
bool is_word(gunichar c) {
    if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c)) || c == '_';
    if (c == 0x200C || c == 0x200D) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_UPPERCASE_LETTER: case G_UNICODE_LOWERCASE_LETTER: case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER: case G_UNICODE_OTHER_LETTER: case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_SPACING_MARK: case G_UNICODE_ENCLOSING_MARK: case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER: case G_UNICODE_CONNECT_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with Unicode \w and "." any character but a line
// feed: after the prefix, a word character and then any character that is not a line feed.
bool link_opener_allows(std::string_view url) {
    std::string_view rest;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(prefix)) rest = url.substr(prefix.size());
    if (rest.empty() || !g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr)) return false;
    const char* end = rest.data() + rest.size();
    if (!is_word(g_utf8_get_char(rest.data()))) return false;
    const char* next = g_utf8_next_char(rest.data());
    return next < end && *next != '\n';
}

}  // namespace orvik::shell
