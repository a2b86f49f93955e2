#pragma once
// The sign-in state of the whole run and the session file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace orvik::auth {

struct UserInfo {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    bool operator==(const UserInfo&) const = default;
};

constexpr auto record_table(records::Of<UserInfo>) {
    using enum records::Need;
    return records::table("struct UserInfo", records::field("id", &UserInfo::id),
                          records::field("email", &UserInfo::email),
                          records::field("name", &UserInfo::name, Nullable));
}

struct Session {
    std::string access_token;
    std::string refresh_token;
    UserInfo user;
    std::uint64_t expires_at_unix = 0;
    bool operator==(const Session&) const = default;
};

// "session.json": this object, or the array of the four values (the user as an object or
// as [id, email, name]).
constexpr auto record_table(records::Of<Session>) {
    return records::table("struct Session", records::field("access_token", &Session::access_token),
                          records::field("refresh_token", &Session::refresh_token),
                          records::field("user", &Session::user),
                          records::field("expires_at_unix", &Session::expires_at_unix));
}

struct MockOtp {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    bool used = false;
};

// What only the mock back end keeps: the e-mail codes it handed out.
struct MockAuth {
    std::map<std::string, MockOtp> otp_codes;
};

// The fields behind the lock. `mock` is set for the mock back end (ORVIK_AUTH_MODE=mock);
// session/locked_session mean the same in both forms.
struct AuthData {
    std::optional<Session> session;
    std::optional<Session> locked_session;
    std::optional<MockAuth> mock;
};

class AuthState;
// Exclusive access for the whole of a sign-in exchange. Never taken on the main thread.
std::unique_lock<std::mutex> lock_auth_state(AuthState& state);

class AuthState {
public:
    AuthState() = default;
    explicit AuthState(AuthData data) : data_(std::move(data)) {}

    AuthData& data(const std::unique_lock<std::mutex>&) { return data_; }

private:
    friend std::unique_lock<std::mutex> lock_auth_state(AuthState& state);
    std::mutex mutex_;
    AuthData data_;
};

inline std::unique_lock<std::mutex> lock_auth_state(AuthState& state) { return std::unique_lock(state.mutex_); }

// Reads ORVIK_AUTH_MODE and "session.json" (as the locked session).
std::shared_ptr<AuthState> create_auth_state();

// Removes "session.json" and a "session.tmp" left by a save that never finished (it holds the
// tokens too); the error is that of the "session.json" removal.
std::expected<void, std::string> remove_session_file();
// Removes only such a left-over "session.tmp" (at start-up).
void remove_stale_session_temp();

std::optional<Session> load_session();
// The reader and writer behind the two above: the object form (any key order, extra keys
// skipped) and the array form [access, refresh, user, expires] with user [id, email, name].
std::optional<Session> parse_session(std::string_view text);
Json session_to_json(const Session& session);
std::expected<void, std::string> save_session(const Session& session);

void clear_sessions(AuthData& data);
// The local sign-out: empties both sessions and removes "session.json" while holding the lock.
void clear_auth(AuthState& state);

// The wall clock in whole Unix seconds, 0 before 1970.
std::uint64_t unix_now_secs();
// Whole seconds from now until `unix_time`, 0 once it has passed.
std::uint64_t seconds_left(std::uint64_t unix_time);
std::optional<std::string> access_token_of(const AuthData& data);
CommandError not_authenticated_error();

}  // namespace orvik::auth
