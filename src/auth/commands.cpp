/*
 * Binds the auth_ command names to the sign-in flows and turns what a flow returns into the JSON
 * answer. A binding first reads its arguments and only then returns a Body, a closure with its own
 * copies, so a bad argument is refused before the flow starts. Flows that take an AuthState are
 * called bare, while the bodies that work on AuthData take the lock themselves first.
 */
#include "auth/commands.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "auth/flows.hpp"
#include "auth/refresh.hpp"

namespace orvik {
namespace {

using namespace orvik::auth;

// Bodies keep this pointer instead of the Context, so the AuthState has to outlive them.
AuthState* auth_state(Context& ctx) { return &ctx.state.get<AuthState>(); }

// An error passes through unchanged; success without a value becomes JSON null.
Result<Json> as_null(Result<void> r) {
    TRY(std::move(r));
    return Json(nullptr);
}

Result<Json> as_outcome(Result<LoginOutcome> r) { return write_login_outcome(TRY(std::move(r))); }

Result<Json> as_grant(Result<SessionGrant> r) { return write_session_grant(TRY(std::move(r))); }

// No grant is a successful null, not an error, so the page can tell "not signed in" from a
// failure.
Result<Json> grant_or_null(const std::optional<SessionGrant>& g) {
    return g ? write_session_grant(*g) : Json(nullptr);
}

// A command whose arguments are required texts, read in the order given (the first one
// missing or mistyped is the rejection); the body gets the sign-in state and the texts.
template <std::size_t N, typename Fn>
void bind_texts(Dispatcher& d, std::string_view name, std::array<const char*, N> keys, Fn fn) {
    // `keys` holds bare pointers that are read whenever the command is called, so they must be
    // string literals or live as long as the binding.
    d.bind(name, [keys, fn](const Args& a, Context& ctx) -> ArgResult<Body> {
        std::array<std::string, N> values;
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = TRY(a.text(keys[i]));
        }
        // The texts are captured by value because the body runs after this lambda has returned.
        return Body([state = auth_state(ctx), values, fn]() -> Result<Json> {
            // Spreads the array into separate parameters: with two keys, fn gets the state,
            // values[0] and values[1]. Both are plain texts, so a key order that differs from the
            // parameter order would still compile and swap them.
            return std::apply([&](const auto&... v) { return fn(*state, v...); }, values);
        });
    });
}

// A command without arguments whose body works on the sign-in state.
template <typename Fn>
void bind_state(Dispatcher& d, std::string_view name, Fn fn) {
    // With N at 0 no argument is read and fn gets the state alone.
    bind_texts<0>(d, name, {}, fn);
}

using Text = const std::string&;

}  // namespace

void register_auth_commands(Dispatcher& d) {
    bind_texts<1>(d, "auth_identify", {"email"}, [](AuthState& s, Text email) -> Result<Json> {
        return records::write(TRY(identify(s, email)));
    });
    bind_texts<2>(d, "auth_password_login", {"email", "password"}, [](AuthState& s, Text email, Text password) {
        return as_outcome(password_login(s, email, password));
    });
    bind_texts<1>(d, "auth_request_otp", {"email"},
                  [](AuthState& s, Text email) { return as_null(request_otp(s, email)); });
    bind_texts<2>(d, "auth_verify_otp", {"email", "code"},
                  [](AuthState& s, Text email, Text code) { return as_outcome(verify_otp(s, email, code)); });
    // Bound by hand because bind_texts knows only required texts. Either code may be absent here,
    // and that reaches totp_verify as nullopt.
    d.bind("auth_totp_verify", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto pre = TRY(a.text("preAuthToken"));
        auto code = TRY(a.opt_text("code"));
        auto recovery = TRY(a.opt_text("recoveryCode"));
        return Body([state = auth_state(ctx), pre, code, recovery] {
            return as_grant(totp_verify(*state, pre, code, recovery));
        });
    });
    bind_state(d, "auth_refresh", [](AuthState& s) {
        // refresh_session is given the data rather than the AuthState, so the lock is taken here
        // and held until it returns.
        auto guard = lock_auth_state(s);
        return as_outcome(refresh_session(s.data(guard)));
    });
    bind_state(d, "auth_ensure_fresh", [](AuthState& s) { return grant_or_null(ensure_fresh(s)); });
    bind_state(d, "auth_current", [](AuthState& s) {
        auto guard = lock_auth_state(s);
        return grant_or_null(session_snapshot(s.data(guard)));
    });
    bind_state(d, "auth_is_locked", [](AuthState& s) -> Result<Json> {
        auto guard = lock_auth_state(s);
        const AuthData& data = s.data(guard);
        // Locked means a locked session with no session in use; with both present, or neither, the
        // answer is false.
        return Json(data.locked_session.has_value() && !data.session.has_value());
    });
    bind_state(d, "auth_debug_snapshot", [](AuthState& s) -> Result<Json> { return records::write(auth_debug_snapshot(s)); });
    bind_state(d, "auth_logout", [](AuthState& s) { return as_null(logout(s, false)); });
    bind_state(d, "auth_logout_all", [](AuthState& s) { return as_null(logout(s, true)); });
    bind_texts<2>(d, "auth_change_password", {"currentPassword", "newPassword"},
                  [](AuthState& s, Text current, Text next) { return as_null(change_password(s, current, next)); });
    // Uses neither the arguments nor the sign-in state, so it does not wait for a flow that holds
    // the lock.
    d.bind("auth_capabilities", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> {
            auto caps = TRY(fetch_capabilities());
            return write_capabilities(caps);
        });
    });
    register_directory_enrolment_unlock(d);
}

}  // namespace orvik
