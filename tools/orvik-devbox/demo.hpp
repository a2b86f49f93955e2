#pragma once
// `orvik-devbox --demo`: the box a newcomer tries the app with. Sign-in by password, by an
// e-mail code (printed on the console instead of mailed), with two-factor (the secret is
// printed), with an invitation code, and through a directory sign-in page the demo box serves
// itself; a temporary password that must be replaced; the signed-in user's record.
//
// One DemoBox holds the accounts and sessions; installed on several servers (plain HTTP and
// HTTPS) they share them. Every route answers as the app's sign-in requests expect; anything
// the box is not asked for keeps the double's defaults. The developer console of the same
// accounts (usage, leaderboard, API keys, two-factor set-up) comes from ConsoleDemo; their skills,
// MCP servers and access requests from ToolsDemo (demo_tools.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "box_double/box_double.hpp"
#include "demo_console.hpp"
#include "demo_tools.hpp"

namespace orvik::devbox {

class DemoBox {
public:
    struct Options {
        std::int64_t token_seconds = 3600;           // lifetime of an access token
        std::function<std::int64_t()> now;           // Unix seconds; the system clock when empty
        std::function<void(const std::string&)> say;  // one console line; standard output when empty
    };

    DemoBox();
    explicit DemoBox(Options options);
    ~DemoBox();
    DemoBox(const DemoBox&) = delete;
    DemoBox& operator=(const DemoBox&) = delete;

    // Adds the demo routes to `box` (they replace routes of the same method and path).
    void install(orvik::testing::BoxDouble& box);

    // The lines printed at start: the demo accounts and how each signs in.
    std::string accounts_text() const;

    // The id of the account whose live access token the request carries; nullopt without one.
    // For the demo's other areas (chat, …), which keep their data per account.
    std::optional<std::string> user_of(const orvik::testing::RecordedRequest& request) const;
    // The same, or the account of a live API key it carries: the completions endpoint takes both.
    std::optional<std::string> api_user_of(const orvik::testing::RecordedRequest& request) const;

    struct State;  // the accounts and sessions every server installed from it shares

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<ConsoleDemo> console_;  // usage, API keys and two-factor set-up of the same accounts
    std::shared_ptr<ToolsDemo> tools_;  // skills and MCP connections of the same accounts
};

// The demo accounts' fixed values, for the console text and the tests.
namespace demo {
inline constexpr const char* password = "orvik-demo-1";
inline constexpr const char* temporary_password = "change-me-1";
inline constexpr const char* totp_secret = "ORVIKDEMOTWOFACTORSECRETTESSAAAA";  // base32, 20 bytes
inline constexpr const char* recovery_code = "TESS-RECOVERY-1";
inline constexpr const char* invitation_code = "WELCOME-2468";
inline constexpr const char* directory_domain = "corp.example.com";
inline constexpr const char* directory_label = "Example Corp Directory";
}  // namespace demo

// The six-digit time-based code of a base32 secret at a Unix time (30-second steps, HMAC-SHA-1).
// An empty text when the secret is not base32.
std::string totp_code(const std::string& base32_secret, std::int64_t unix_seconds);

}  // namespace orvik::devbox
