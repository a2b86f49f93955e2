/*
 * Keeps the sign-in session in memory and in "session.json". The stored session is loaded as the
 * locked one, so access_token_of yields nothing until the session slot is filled. Saving goes
 * through session_to_json and loading through parse_session, which share one record table.
 * Functions that take AuthData take no lock themselves; their caller must hold it.
 */
#include "auth/state.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/datafile.hpp"
#include "core/env.hpp"

namespace orvik::auth {

std::shared_ptr<AuthState> create_auth_state() {
    AuthData data;
    auto mode = env::get("ORVIK_AUTH_MODE");
    // Another value, or none, leaves mock empty.
    if (mode && *mode == "mock") data.mock.emplace();
    data.locked_session = load_session();
    remove_stale_session_temp();
    return std::make_shared<AuthState>(std::move(data));
}

std::optional<Session> parse_session(std::string_view text) {
    auto session = records::parse<Session>(text, records::Form::ObjectOrArray);
    if (!session) return std::nullopt;
    return std::move(*session);
}

Json session_to_json(const Session& session) { return records::write(session); }

void remove_stale_session_temp() {
    if (auto path = data_file_path("session.json")) (void)datafile::remove_temp_of(*path);
}

std::expected<void, std::string> remove_session_file() {
    auto removed = remove_data_file("session.json");
    remove_stale_session_temp();
    return removed;
}

std::optional<Session> load_session() {
    auto path = data_file_path("session.json");
    if (!path) return std::nullopt;
    auto text = datafile::read_file(*path);
    // A failed read and an empty inner result both count as no stored session, as does text that
    // does not parse.
    if (!text || !*text) return std::nullopt;
    return parse_session(**text);
}

std::expected<void, std::string> save_session(const Session& session) {
    auto path = TRY(data_file_path("session.json"));
    return datafile::write_json_atomic(path, session_to_json(session));
}

void clear_sessions(AuthData& data) {
    data.session.reset();
    data.locked_session.reset();
}

void clear_auth(AuthState& state) {
    auto guard = lock_auth_state(state);
    clear_sessions(state.data(guard));
    // Removed under the lock so a sign-in racing with us cannot have its new file deleted.
    (void)remove_session_file();
}

std::uint64_t unix_now_secs() { return unix_seconds().value_or(0); }

std::uint64_t seconds_left(std::uint64_t unix_time) {
    // Comparing first keeps the unsigned subtraction from wrapping: with now at 1000, a time of
    // 1600 gives 600 and 900 gives 0.
    std::uint64_t now = unix_now_secs();
    return unix_time < now ? 0 : unix_time - now;
}

std::optional<std::string> access_token_of(const AuthData& data) {
    if (!data.session) return std::nullopt;
    return data.session->access_token;
}

CommandError not_authenticated_error() { return CommandError{"not_authenticated", "Not authenticated."}; }


}  // namespace orvik::auth
