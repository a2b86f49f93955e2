/*
 * Binds the page's command names to the account requests and to the clipboard copy. Each command
 * written out here works in two stages: the bound lambda reads the arguments, then returns a Body
 * that does the work, so a bad argument ends the command before any request is made. A Body owns
 * copies of its arguments and its tokens, because it runs after the lambda has returned.
 */
#include "account_transport/commands.hpp"

#include "account_transport/account.hpp"
#include "account_transport/clipboard.hpp"
#include "box_transport/bind.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik {
namespace {

using box::tokens_of;

// A command whose one argument is the optional window of days.
template <typename Fn>
void bind_days(Dispatcher& d, std::string_view name, Fn fn) {
    // fn is copied into both lambdas, as each outlives the call that made it. Without "days" the
    // optional stays empty and the request path gets no query.
    d.bind(name, [fn](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto days = TRY(a.opt_u32("days"));
        return Body([tokens = tokens_of(ctx), days, fn]() { return fn(*tokens, days); });
    });
}

}  // namespace

void register_account_commands(Dispatcher& d) {
    box::bind_signed(d, "account_get_me", account::get_me);
    bind_days(d, "account_get_usage", account::get_usage);
    bind_days(d, "account_get_leaderboard", account::get_leaderboard);
    box::bind_signed(d, "account_list_api_keys", account::list_api_keys);
    d.bind("account_create_api_key", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        // The page says expiresAt, the box expires_at; create_key_body writes the box's name.
        auto expires = TRY(a.opt_text("expiresAt"));
        return Body([tokens = tokens_of(ctx), name, expires]() { return account::create_api_key(*tokens, name, expires); });
    });
    d.bind("account_revoke_api_key", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("keyId"));
        return Body([tokens = tokens_of(ctx), id]() { return account::revoke_api_key(*tokens, id); });
    });
    box::bind_signed(d, "totp_enroll", account::totp_enroll);
    d.bind("totp_confirm", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto code = TRY(a.text("code"));
        return Body([tokens = tokens_of(ctx), code]() { return account::totp_confirm(*tokens, code); });
    });

    // Synchronous: the clipboard is written before the answer; the clearing is on the main loop.
    d.bind("copy_api_key_30s", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto value = TRY(a.text("value"));
        // The platform may be held by reference because it lives as long as the process. No tokens
        // are taken, since nothing is sent to the box.
        return Body([&platform = ctx.platform, value]() -> Result<Json> {
            // The delay is the default kClipboardClearDelay, 30000 ms; the command's name promises
            // the same 30 seconds, so the two belong together.
            TRY(account::copy_then_clear(platform, value));
            return Json(nullptr);
        });
    });
}

}  // namespace orvik
