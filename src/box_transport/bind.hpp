#pragma once
// Binding a command whose only input is the session: its body makes its exchange with the
// signed-in user's tokens.
//
//   bind_signed(d, "skills_list", skills::list_catalogue);   // Result<Json>(const AccessTokens&)
#include <string_view>

#include "box_transport/signed.hpp"
#include "lib/dispatch.hpp"

namespace orvik::box {

template <typename Fn>
void bind_signed(Dispatcher& d, std::string_view name, Fn fn) {
    d.bind(name, [fn](const Args&, Context& ctx) -> ArgResult<Body> {
        return Body([tokens = tokens_of(ctx), fn]() { return fn(*tokens); });
    });
}

}  // namespace orvik::box
