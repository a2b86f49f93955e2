// The commands of the directory sign-in, enrolment and unlock.
#include <array>
#include <tuple>

#include "auth/commands.hpp"
#include "auth/directory.hpp"
#include "auth/enrolment.hpp"
#include "auth/unlock.hpp"

namespace orvik {
namespace {

using namespace orvik::auth;

// Reads the required text arguments in order (the first missing or mistyped one is the
// rejection) and gives the body the sign-in state, the platform and the texts.
template <typename Fn, typename... Keys>
void bind(Dispatcher& d, std::string_view name, Fn fn, Keys... keys) {
    std::array<const char*, sizeof...(Keys)> names{keys...};
    d.bind(name, [fn, names](const Args& a, Context& ctx) -> ArgResult<Body> {
        std::array<std::string, sizeof...(Keys)> values;
        for (std::size_t i = 0; i < names.size(); ++i) {
            values[i] = TRY(a.text(names[i]));
        }
        return Body([state = &ctx.state.get<AuthState>(), platform = &ctx.platform, values, fn]() -> Result<Json> {
            return std::apply([&](const auto&... v) { return fn(*state, *platform, v...); }, values);
        });
    });
}

using Text = const std::string&;
using Platform = platform::Services&;

}  // namespace

void register_directory_enrolment_unlock(Dispatcher& d) {
    bind(d, "auth_directory_start", [](AuthState& s, Platform p, Text email) { return directory_start(s, p, email); },
         "email");
    bind(d, "auth_directory_poll", [](AuthState& s, Platform, Text ticket) { return directory_poll(s, ticket); },
         "ticket");
    bind(d, "auth_enrolment_peek", [](AuthState& s, Platform, Text code) -> Result<Json> {
        return records::write(TRY(enrolment_peek(s, code)));
    }, "code");
    bind(d, "auth_enrolment_complete", [](AuthState& s, Platform, Text code, Text password) -> Result<Json> {
        return write_session_grant(TRY(enrolment_complete(s, code, password)));
    }, "code", "password");
    bind(d, "auth_biometric_unlock",
         [](AuthState& s, Platform p) -> Result<Json> { return write_session_grant(TRY(biometric_unlock(s, p))); });
}

}  // namespace orvik
