#include "auth/commands.hpp"

#include "auth/flows.hpp"
#include "auth/refresh.hpp"

namespace orvik {
namespace {

using namespace orvik::auth;

std::shared_ptr<AuthState> auth_state(Context& ctx) {
    auto state = ctx.state.try_get<AuthState>();
    if (!state) {
        std::fprintf(stderr, "the sign-in state is not managed\n");
        std::abort();
    }
    return state;
}

Result<Json> as_null(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

Result<Json> as_outcome(Result<LoginOutcome> r) {
    if (!r) return std::unexpected(r.error());
    return write_login_outcome(*r);
}

Result<Json> grant_or_null(const std::optional<SessionGrant>& g) {
    return g ? write_session_grant(*g) : Json(nullptr);
}

}  // namespace

void register_auth_commands(Dispatcher& d) {
    d.bind("auth_identify", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto email = a.text("email");
        if (!email) return std::unexpected(email.error());
        return Body([state = auth_state(ctx), email = *email] { return identify(*state, email); });
    });
    d.bind("auth_password_login", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto email = a.text("email");
        if (!email) return std::unexpected(email.error());
        auto password = a.text("password");
        if (!password) return std::unexpected(password.error());
        return Body([state = auth_state(ctx), email = *email, password = *password] {
            return as_outcome(password_login(*state, email, password));
        });
    });
    d.bind("auth_request_otp", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto email = a.text("email");
        if (!email) return std::unexpected(email.error());
        return Body([state = auth_state(ctx), email = *email] { return as_null(request_otp(*state, email)); });
    });
    d.bind("auth_verify_otp", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto email = a.text("email");
        if (!email) return std::unexpected(email.error());
        auto code = a.text("code");
        if (!code) return std::unexpected(code.error());
        return Body([state = auth_state(ctx), email = *email, code = *code] {
            return as_outcome(verify_otp(*state, email, code));
        });
    });
    d.bind("auth_totp_verify", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto pre = a.text("preAuthToken");
        if (!pre) return std::unexpected(pre.error());
        auto code = a.opt_text("code");
        if (!code) return std::unexpected(code.error());
        auto recovery = a.opt_text("recoveryCode");
        if (!recovery) return std::unexpected(recovery.error());
        return Body([state = auth_state(ctx), pre = *pre, code = *code, recovery = *recovery]() -> Result<Json> {
            auto g = totp_verify(*state, pre, code, recovery);
            if (!g) return std::unexpected(g.error());
            return write_session_grant(*g);
        });
    });
    d.bind("auth_refresh", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)] {
            auto guard = state->lock();
            return as_outcome(refresh_session(state->data(guard)));
        });
    });
    d.bind("auth_ensure_fresh", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)] { return grant_or_null(ensure_fresh(*state)); });
    });
    d.bind("auth_current", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)] {
            auto guard = state->lock();
            return grant_or_null(session_snapshot(state->data(guard)));
        });
    });
    d.bind("auth_is_locked", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)]() -> Result<Json> {
            auto guard = state->lock();
            const AuthData& data = state->data(guard);
            return Json(data.locked_session.has_value() && !data.session.has_value());
        });
    });
    d.bind("auth_debug_snapshot", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)]() -> Result<Json> { return auth_debug_snapshot(*state); });
    });
    d.bind("auth_logout", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)] { return as_null(logout(*state, false)); });
    });
    d.bind("auth_logout_all", [](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([state = auth_state(ctx)] { return as_null(logout(*state, true)); });
    });
    d.bind("auth_change_password", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto current = a.text("currentPassword");
        if (!current) return std::unexpected(current.error());
        auto next = a.text("newPassword");
        if (!next) return std::unexpected(next.error());
        return Body([state = auth_state(ctx), current = *current, next = *next] {
            return as_null(change_password(*state, current, next));
        });
    });
    d.bind("auth_capabilities", [](const Args&, Context&) -> ArgResult<Body> {
        return Body([]() -> Result<Json> {
            auto caps = fetch_capabilities();
            if (!caps) return std::unexpected(caps.error());
            return write_capabilities(*caps);
        });
    });
}

}  // namespace orvik
