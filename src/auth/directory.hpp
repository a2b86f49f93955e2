#pragma once
// The directory (Microsoft) sign-in brokered by the box: the start opens the box's sign-in
// page in a window of its own, the page polls with the ticket until the box has the result.
// The native side keeps nothing between the commands.
#include <string>
#include <string_view>
#include <vector>

#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "core/record.hpp"
#include "platform/platform.hpp"

namespace orvik::auth {

namespace directory {

// The reply to the start request.
struct Body {
    std::string url;     // the box's sign-in page, absolute
    std::string ticket;  // opaque
};
constexpr auto record_table(records::Of<Body>) {
    return records::table("struct Body", records::field("url", &Body::url), records::field("ticket", &Body::ticket));
}

// What auth_directory_start answers.
struct Ticket {
    std::string ticket;
};
constexpr auto record_table(records::Of<Ticket>) {
    return records::table("struct Ticket", records::field("ticket", &Ticket::ticket));
}

// What a poll answers while the box has no result yet.
struct Pending {
    bool pending = true;
};
constexpr auto record_table(records::Of<Pending>) {
    return records::table("struct Pending", records::field("pending", &Pending::pending));
}

}  // namespace directory

inline constexpr char kSignInWindowLabel[] = "microsoft-sign-in";
inline constexpr char kSignInWindowTitle[] = "Sign in with Microsoft";
inline constexpr char kCouldNotOpen[] = "Could not open Microsoft sign-in.";

// The start exchange, under the AuthState lock.
Result<directory::Body> directory_start_job(AuthState& state, const std::string& email);
// The start exchange, then the window (after the lock is released): {"ticket"}.
Result<Json> directory_start(AuthState& state, platform::Services& platform, const std::string& email);
// {"pending":true} or a LoginOutcome.
Result<Json> directory_poll(AuthState& state, const std::string& ticket);

// True for an absolute http(s) address with a host: the only kind the sign-in window opens.
bool is_http_address(std::string_view address);
// The sign-in window's navigation rule: false (refuse, and the window closes) for an address
// that carries one of the box's end-of-flow markers anywhere, letter case as given.
bool sign_in_navigation_check(std::string_view address);
// The paired box's own certificate, which the sign-in window accepts at the box's host names
// and port when it is self-signed: only for an HTTPS box with a pinned fingerprint.
std::vector<platform::WebWindowSpec::PinnedHost> sign_in_pinned_hosts();
// Replaces any sign-in window with a new one on `url`; "network_error" "Could not open
// Microsoft sign-in." when it cannot be made.
Result<void> open_sign_in_window(platform::Services& platform, const std::string& url);

}  // namespace orvik::auth
