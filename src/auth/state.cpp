#include "auth/state.hpp"

#include <chrono>

#include "core/datafile.hpp"
#include "core/env.hpp"

namespace orvik::auth {
namespace {

std::optional<std::string> text_of(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<UserInfo> user_from(const Json& v) {
    UserInfo user;
    if (v.is_object()) {
        auto id = v.find("id");
        auto email = v.find("email");
        if (id == v.end() || email == v.end()) return std::nullopt;
        auto id_text = text_of(*id);
        auto email_text = text_of(*email);
        if (!id_text || !email_text) return std::nullopt;
        user.id = std::move(*id_text);
        user.email = std::move(*email_text);
        if (auto name = v.find("name"); name != v.end() && !name->is_null()) {
            auto name_text = text_of(*name);
            if (!name_text) return std::nullopt;
            user.name = std::move(*name_text);
        }
        return user;
    }
    if (v.is_array()) {
        if (v.size() != 3) return std::nullopt;
        auto id_text = text_of(v[0]);
        auto email_text = text_of(v[1]);
        if (!id_text || !email_text) return std::nullopt;
        user.id = std::move(*id_text);
        user.email = std::move(*email_text);
        if (!v[2].is_null()) {
            auto name_text = text_of(v[2]);
            if (!name_text) return std::nullopt;
            user.name = std::move(*name_text);
        }
        return user;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> expiry_from(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<Session> session_from(const Json& access, const Json& refresh, const Json& user, const Json& expires) {
    auto a = text_of(access);
    auto r = text_of(refresh);
    auto u = user_from(user);
    auto e = expiry_from(expires);
    if (!a || !r || !u || !e) return std::nullopt;
    return Session{std::move(*a), std::move(*r), std::move(*u), *e};
}

}  // namespace

std::shared_ptr<AuthState> create_auth_state() {
    AuthData data;
    auto mode = env::get("ORVIK_AUTH_MODE");
    data.mock = mode && *mode == "mock";
    data.locked_session = load_session();
    remove_stale_session_temp();
    return std::make_shared<AuthState>(std::move(data));
}

std::optional<Session> parse_session(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::nullopt;
    const Json& v = *parsed;
    if (v.is_object()) {
        auto at = v.find("access_token");
        auto rt = v.find("refresh_token");
        auto user = v.find("user");
        auto exp = v.find("expires_at_unix");
        if (at == v.end() || rt == v.end() || user == v.end() || exp == v.end()) return std::nullopt;
        return session_from(*at, *rt, *user, *exp);
    }
    if (v.is_array()) {
        if (v.size() != 4) return std::nullopt;
        return session_from(v[0], v[1], v[2], v[3]);
    }
    return std::nullopt;
}

Json session_to_json(const Session& session) {
    Json j = Json::object();
    j["access_token"] = session.access_token;
    j["refresh_token"] = session.refresh_token;
    write_user_field(j, session.user);
    j["expires_at_unix"] = session.expires_at_unix;
    return j;
}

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
    if (!text || !*text) return std::nullopt;
    return parse_session(**text);
}

std::expected<void, std::string> save_session(const Session& session) {
    auto path = data_file_path("session.json");
    if (!path) return std::unexpected(path.error());
    return datafile::write_json_atomic(*path, session_to_json(session));
}

void clear_sessions(AuthData& data) {
    data.session.reset();
    data.locked_session.reset();
}

void clear_auth(AuthState& state) {
    auto guard = state.lock();
    clear_sessions(state.data(guard));
    // Removed under the lock so a sign-in racing with us cannot have its new file deleted.
    (void)remove_session_file();
}

std::uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t seconds_left(std::uint64_t unix_time) {
    std::uint64_t now = unix_now_secs();
    return unix_time < now ? 0 : unix_time - now;
}

std::optional<std::string> access_token_of(const AuthData& data) {
    if (!data.session) return std::nullopt;
    return data.session->access_token;
}

CommandError not_authenticated_error() { return CommandError{"not_authenticated", "Not authenticated."}; }

void write_user_field(Json& object, const UserInfo& user) {
    Json u = Json::object();
    u["id"] = user.id;
    u["email"] = user.email;
    if (user.name)
        u["name"] = *user.name;
    else
        u["name"] = nullptr;
    object["user"] = std::move(u);
}

}  // namespace orvik::auth
