#include "lib/dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/pool.hpp"

namespace orvik {

namespace {
using K = CommandKind;
using F = FailedJob;

const std::vector<CommandInfo> kCommands = {
    {"register_global_hotkey", K::Sync, F::None},
    // box connection
    {"box_manual_add", K::Async, F::EndsProcess},
    {"box_reconnect", K::Async, F::EndsProcess},
    {"box_clear", K::Async, F::EndsProcess},
    {"box_current", K::Sync, F::None},
    {"box_recents", K::Sync, F::None},
    {"box_forget_recent", K::Sync, F::None},
    {"box_fetch_cert", K::Async, F::EndsProcess},
    {"box_enrol", K::Async, F::EndsProcess},
    {"mdns_browse", K::Async, F::ScanFailed},
    {"box_probe_recents", K::Async, F::EmptyArray},
    {"box_meta_version", K::Async, F::EndsProcess},
    // sign-in
    {"auth_identify", K::Async, F::InternalError},
    {"auth_password_login", K::Async, F::InternalError},
    {"auth_request_otp", K::Async, F::InternalError},
    {"auth_verify_otp", K::Async, F::InternalError},
    {"auth_totp_verify", K::Async, F::InternalError},
    {"auth_directory_start", K::Async, F::InternalError},
    {"auth_directory_poll", K::Async, F::InternalError},
    {"auth_enrolment_peek", K::Async, F::InternalError},
    {"auth_enrolment_complete", K::Async, F::InternalError},
    {"auth_biometric_unlock", K::Async, F::InternalError},
    {"auth_logout", K::Async, F::InternalError},
    {"auth_logout_all", K::Async, F::InternalError},
    {"auth_change_password", K::Async, F::InternalError},
    {"auth_capabilities", K::Async, F::EndsProcess},
    {"auth_refresh", K::Async, F::InternalError},
    {"auth_ensure_fresh", K::Async, F::Null},
    {"auth_current", K::Async, F::EndsProcess},
    {"auth_is_locked", K::Async, F::EndsProcess},
    {"auth_debug_snapshot", K::Async, F::EndsProcess},
    // chat
    {"chat_capabilities", K::Async, F::EndsProcess},
    {"chat_completions", K::Async, F::EndsProcess},
    {"chat_create_thread", K::Async, F::EndsProcess},
    {"chat_delete_thread", K::Async, F::EndsProcess},
    {"chat_export_thread", K::Async, F::EndsProcess},
    {"chat_generate_title", K::Async, F::EndsProcess},
    {"chat_get_thread", K::Async, F::EndsProcess},
    {"chat_list_messages", K::Async, F::EndsProcess},
    {"chat_list_models", K::Async, F::EndsProcess},
    {"chat_list_threads", K::Async, F::EndsProcess},
    {"chat_me", K::Async, F::EndsProcess},
    {"chat_rewind", K::Async, F::EndsProcess},
    {"chat_stream_start", K::Async, F::EndsProcess},
    {"chat_stream_stop", K::Sync, F::None},
    {"chat_update_thread", K::Async, F::EndsProcess},
    {"chat_uploads_create", K::Async, F::EndsProcess},
    {"chat_uploads_delete", K::Async, F::EndsProcess},
    {"chat_uploads_delete_permanent", K::Async, F::EndsProcess},
    {"chat_uploads_download", K::Async, F::EndsProcess},
    {"chat_uploads_list", K::Async, F::EndsProcess},
    {"chat_uploads_preview", K::Async, F::EndsProcess},
    {"chat_uploads_save", K::Async, F::EndsProcess},
    {"incognito_stream_start", K::Async, F::EndsProcess},
    {"reveal_path", K::Sync, F::None},
    // skills and tool connections
    {"skills_list", K::Async, F::EndsProcess},
    {"skills_get", K::Async, F::EndsProcess},
    {"skills_list_own", K::Async, F::EndsProcess},
    {"skills_get_own", K::Async, F::EndsProcess},
    {"skills_create_own", K::Async, F::EndsProcess},
    {"skills_update_own", K::Async, F::EndsProcess},
    {"skills_delete_own", K::Async, F::EndsProcess},
    {"skills_upload_own_resource", K::Async, F::EndsProcess},
    {"skills_delete_own_resource", K::Async, F::EndsProcess},
    {"mcp_list_own_servers", K::Async, F::EndsProcess},
    {"mcp_set_enabled", K::Async, F::EndsProcess},
    {"mcp_set_my_token", K::Async, F::EndsProcess},
    {"mcp_test_own_server", K::Async, F::EndsProcess},
    {"mcp_create_request", K::Async, F::EndsProcess},
    {"mcp_list_requests", K::Async, F::EndsProcess},
    {"mcp_inbound_info", K::Async, F::EndsProcess},
    {"mcp_endpoint_url", K::Sync, F::None},
    // account and developer console
    {"account_get_me", K::Async, F::EndsProcess},
    {"account_get_usage", K::Async, F::EndsProcess},
    {"account_get_leaderboard", K::Async, F::EndsProcess},
    {"account_list_api_keys", K::Async, F::EndsProcess},
    {"account_create_api_key", K::Async, F::EndsProcess},
    {"account_revoke_api_key", K::Async, F::EndsProcess},
    {"totp_enroll", K::Async, F::EndsProcess},
    {"totp_confirm", K::Async, F::EndsProcess},
    {"playground_stream_start", K::Async, F::EndsProcess},
    {"copy_api_key_30s", K::Sync, F::None},
};

constexpr std::size_t kMinName = 7;   // chat_me
constexpr std::size_t kMaxName = 29;  // chat_uploads_delete_permanent

[[noreturn]] void job_panicked() {
    std::fprintf(stderr, "command body panicked on the blocking pool\n");
    std::abort();
}

Reply answer(const Result<Json>& r) {
    if (r) return Reply{true, *r};
    if (r.error().code.empty()) return Reply{false, Json(r.error().message)};  // plain-text rejection
    return Reply{false, to_json(r.error())};
}

// The answer for a job that never completed, by the table's failed-job column.
Reply failed_job_answer(FailedJob kind, const std::string& why) {
    switch (kind) {
        case F::InternalError:
            return Reply{false, to_json(CommandError{"internal_error", "Background task failed: " + why})};
        case F::Null: return Reply{true, nullptr};
        case F::EmptyArray: return Reply{true, Json::array()};
        case F::ScanFailed:
            return Reply{false, to_json(CommandError{"network_error", "Scan failed: " + why})};
        case F::EndsProcess:
        case F::None: break;
    }
    job_panicked();
}

const char* kCancelled = "task was cancelled";
}  // namespace

struct Dispatcher::Entry {
    CommandInfo info;
    Binder binder;
};

const std::vector<CommandInfo>& command_infos() { return kCommands; }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(Context ctx, shell::BlockingPool& pool) : ctx_(ctx), pool_(pool) {
    entries_.reserve(kCommands.size());
    for (const auto& info : kCommands) entries_.push_back(std::make_unique<Entry>(Entry{info, nullptr}));
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::bind(std::string_view name, Binder binder) {
    for (auto& e : entries_) {
        if (e->info.name == name) {
            e->binder = std::move(binder);
            return;
        }
    }
    std::fprintf(stderr, "binding unknown command %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

const Dispatcher::Entry* Dispatcher::match(std::string_view name) const {
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    for (const auto& e : entries_)
        if (e->info.name.size() == name.size() && e->info.name == name) return e.get();
    return nullptr;
}

bool Dispatcher::dispatch_command(Call call) {
    const Entry* entry = match(call.name);
    if (!entry || !entry->binder) return false;

    static const Json kEmpty = Json::object();
    const Json& object = call.args.is_object() ? call.args : kEmpty;
    Args args(call.name, object, call.on_event);
    ArgResult<Body> body = entry->binder(args, ctx_);
    if (!body) {
        call.respond(Reply{false, Json(body.error())});
        return true;
    }

    if (entry->info.kind == CommandKind::Sync) {
        call.respond(answer((*body)()));
        return true;
    }

    FailedJob failed = entry->info.failed_job;
    auto respond = std::make_shared<Responder>(std::move(call.respond));
    bool taken = pool_.submit(
        [body = std::move(*body), respond] { (*respond)(answer(body())); });
    if (!taken) (*respond)(failed_job_answer(failed, kCancelled));
    return true;
}

}  // namespace orvik
