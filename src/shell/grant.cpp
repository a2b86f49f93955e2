#include "shell/grant.hpp"

#include <regex>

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

bool link_opener_allows(std::string_view url) {
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(url.begin(), url.end(), rule);
}

}  // namespace orvik::shell
