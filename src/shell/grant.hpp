#pragma once
// The page's permission grant for shell and plug-in commands, and the link opener's rule.
#include <set>
#include <string>
#include <string_view>

namespace orvik::shell {

struct Grant {
    std::string window_pattern;                      // glob over window labels ("main")
    std::set<std::string, std::less<>> commands;     // "plugin:<plugin>|<command>"
};

bool label_matches(std::string_view pattern, std::string_view label);

// Granted to this window for the app's own page. Remote pages are granted nothing.
bool is_granted(const Grant& grant, std::string_view window_label, bool local_page, std::string_view cmd);

std::string not_allowed_by_acl(std::string_view cmd);

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
bool link_opener_allows(std::string_view url);

}  // namespace orvik::shell
