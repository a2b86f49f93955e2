#pragma once
// The demo box's account and developer console: usage figures over the days (a steady working
// pattern per account), the leaderboard of the demo
// accounts, each account's API keys (two to start with; new ones shown whole once and never
// printed) and two-factor enrolment for the accounts whose administrator requires it (the
// secret and the current code are printed as the enrolment is handed out).
//
// Every route wants a signed-in account (the DemoBox's bearer tokens). Error replies are one
// plain sentence, since the app shows the box's reply text as it came; the refusals of a key's
// creation and of the two-factor set-up, whose replies the app never quotes, are JSON naming
// the refusal's code beside the sentence.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box_double/box_double.hpp"

namespace orvik::devbox {

class ConsoleDemo {
public:
    struct Account {
        std::string id;
        std::string email;
        std::string name;
        bool totp_enabled = false;
        bool totp_required = false;  // the administrator requires two-factor sign-in
    };
    struct Options {
        // The signed-in account of a request (its bearer token), or none.
        std::function<std::optional<Account>(const orvik::testing::RecordedRequest&)> account_of;
        // Every account, for the leaderboard.
        std::function<std::vector<Account>()> accounts;
        // Two-factor sign-in from now on for the account, with this secret and recovery codes.
        std::function<void(const std::string& email, const std::string& secret, const std::vector<std::string>& codes)>
            turn_on_totp;
        std::function<std::int64_t()> now;            // Unix seconds; the system clock when empty
        std::function<void(const std::string&)> say;  // one console line; standard output when empty
    };

    explicit ConsoleDemo(Options options);
    ~ConsoleDemo();
    ConsoleDemo(const ConsoleDemo&) = delete;
    ConsoleDemo& operator=(const ConsoleDemo&) = delete;

    // Adds the routes to `box`; several servers may share one ConsoleDemo.
    void install(orvik::testing::BoxDouble& box);

    // The account whose API key the request carries as its bearer token, when that key is
    // active and not expired (and the key's last use becomes now); nullopt otherwise.
    std::optional<std::string> api_key_user(const orvik::testing::RecordedRequest& request);

    struct State;  // what every server installed from it shares

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvik::devbox
