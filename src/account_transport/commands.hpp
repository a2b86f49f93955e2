#pragma once
// The account and developer console's commands: the profile, usage and leaderboard, API keys,
// two-factor enrolment, and copying a key to the clipboard for 30 seconds.
namespace orvik {
class Dispatcher;
void register_account_commands(Dispatcher& d);
}  // namespace orvik
