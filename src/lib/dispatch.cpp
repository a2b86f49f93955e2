/*
 * Holds the table of commands the page can call and carries each call from its name to one reply.
 * The constructor makes an entry per table row, bind gives an entry its binder, and
 * dispatch_command finds the entry, checks the arguments against the row, lets the binder turn
 * them into a body, and runs that body on the calling thread or on the pool. Commands that take
 * bytes go to the pool before their arguments are read. When the pool refuses a job, the row's
 * failed-job column decides between a reply and the end of the process.
 */
#include "lib/dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/pool.hpp"

namespace orvik {

namespace {
using K = CommandKind;
using F = FailedJob;
using T = ArgType;

// Argument lists, shared by the commands that take the same keys ({} where there are none).

constexpr ArgSpec kHostPort[] = {{"host", T::Text}, {"port", T::Port}};
// The port may be missing or null here, unlike in kHostPort, so the commands using this list must
// cope without one.
constexpr ArgSpec kHostOptPort[] = {{"host", T::Text}, {"port", T::OptPort}};
constexpr ArgSpec kManualAdd[] = {{"host", T::Text},       {"port", T::OptPort}, {"publicHost", T::OptText},
                                  {"name", T::OptText},    {"scheme", T::OptText}};
// The fingerprint is required although the port and both names are optional, so a call without it
// is refused before the binder runs.
constexpr ArgSpec kEnrol[] = {{"host", T::Text},           {"port", T::OptPort}, {"expectedSha256", T::Text},
                              {"publicHost", T::OptText}, {"name", T::OptText}};
constexpr ArgSpec kMdnsBrowse[] = {{"timeoutMs", T::OptU64}};
constexpr ArgSpec kEmail[] = {{"email", T::Text}};
constexpr ArgSpec kEmailPassword[] = {{"email", T::Text}, {"password", T::Text}};
constexpr ArgSpec kEmailCode[] = {{"email", T::Text}, {"code", T::Text}};
// Both codes are optional, so the argument check lets a call through with neither or with both;
// the table cannot express "one of the two".
constexpr ArgSpec kTotpVerify[] = {{"preAuthToken", T::Text}, {"code", T::OptText}, {"recoveryCode", T::OptText}};
constexpr ArgSpec kTicket[] = {{"ticket", T::Text}};
constexpr ArgSpec kCode[] = {{"code", T::Text}};
constexpr ArgSpec kCodePassword[] = {{"code", T::Text}, {"password", T::Text}};
constexpr ArgSpec kChangePassword[] = {{"currentPassword", T::Text}, {"newPassword", T::Text}};
// T::Json takes any JSON value, null included, so only a missing key is refused at this stage.
constexpr ArgSpec kBody[] = {{"body", T::Json}};
constexpr ArgSpec kOptName[] = {{"name", T::OptText}};
constexpr ArgSpec kId[] = {{"id", T::Text}};
constexpr ArgSpec kExport[] = {{"id", T::Text}, {"format", T::Text}};
constexpr ArgSpec kListMessages[] = {{"threadId", T::Text}, {"cursor", T::OptText}, {"limit", T::OptU32}};
constexpr ArgSpec kListThreads[] = {{"q", T::OptText}, {"cursor", T::OptText}, {"limit", T::OptU32}};
constexpr ArgSpec kRewind[] = {{"id", T::Text}, {"toIndex", T::I64}};
constexpr ArgSpec kChatStream[] = {{"threadId", T::Text},        {"content", T::Text},
                                   {"enableSearch", T::OptBool}, {"enableReasoning", T::OptBool},
                                   {"modelId", T::OptText},      {"attachmentIds", T::OptTextList},
                                   {"timeZone", T::OptText},     {"onEvent", T::Channel}};
constexpr ArgSpec kStreamId[] = {{"streamId", T::Text}};
constexpr ArgSpec kUpdateThread[] = {{"id", T::Text}, {"name", T::OptText}, {"pinned", T::OptBool}};
// The T::Bytes entry also decides where the call is handled: takes_bytes finds it, and
// dispatch_command then reads the arguments on the pool.
constexpr ArgSpec kUploadCreate[] = {
    {"filename", T::Text}, {"mime", T::Text}, {"bytes", T::Bytes}, {"threadId", T::OptText}};
constexpr std::string_view kMessageFields[] = {"role", "content"};
// The third member names the fields that each record in the list must hold as texts.
constexpr ArgSpec kIncognitoStream[] = {{"messages", T::Records, kMessageFields},
                                        {"modelId", T::OptText},
                                        {"enableSearch", T::OptBool},
                                        {"onEvent", T::Channel}};
constexpr ArgSpec kPath[] = {{"path", T::Text}};
constexpr ArgSpec kName[] = {{"name", T::Text}};
constexpr ArgSpec kSkillCreate[] = {{"name", T::Text},        {"description", T::Text},   {"content", T::OptText},
                                    {"version", T::OptText},  {"tags", T::OptTextList},   {"enabled", T::OptBool}};
// Takes the same keys as kSkillCreate, but the description may be left out here; the name is still
// required.
constexpr ArgSpec kSkillUpdate[] = {{"name", T::Text},         {"description", T::OptText}, {"content", T::OptText},
                                    {"version", T::OptText},   {"tags", T::OptTextList},    {"enabled", T::OptBool}};
constexpr ArgSpec kSkillResource[] = {{"name", T::Text}, {"filename", T::Text}, {"mime", T::Text}, {"bytes", T::Bytes}};
constexpr ArgSpec kSkillResourceId[] = {{"name", T::Text}, {"resourceId", T::Text}};
constexpr ArgSpec kMcpEnabled[] = {{"name", T::Text}, {"enabled", T::Bool}};
constexpr ArgSpec kMcpToken[] = {
    {"name", T::Text}, {"token", T::OptText}, {"extraHeaders", T::OptTextMap}, {"values", T::OptTextMap}};
constexpr ArgSpec kMcpRequest[] = {{"name", T::Text}, {"url", T::Text}, {"personalTokenIntended", T::Bool}};
constexpr ArgSpec kDays[] = {{"days", T::OptU32}};
constexpr ArgSpec kCreateKey[] = {{"name", T::Text}, {"expiresAt", T::OptText}};
constexpr ArgSpec kKeyId[] = {{"keyId", T::Text}};
constexpr ArgSpec kPlaygroundStream[] = {{"body", T::Json}, {"onEvent", T::Channel}};
constexpr ArgSpec kValue[] = {{"value", T::Text}};

// The reply column names what each command answers, as the page's type over the reply records
// that tools/orvik-manifest lists (records written in table order); `unknown` is the box's
// JSON passed on as it came.
const std::vector<CommandInfo> kCommands = {
    {"register_global_hotkey", K::Sync, F::None, {}, "null"},
    // box connection
    {"box_manual_add", K::Async, F::EndsProcess, kManualAdd, "BoxSummary"},
    {"box_reconnect", K::Async, F::EndsProcess, kHostPort, "BoxSummary"},
    {"box_clear", K::Async, F::EndsProcess, {}, "null"},
    {"box_current", K::Sync, F::None, {}, "BoxSummary | null"},
    {"box_recents", K::Sync, F::None, {}, "BoxSummary[]"},
    {"box_forget_recent", K::Sync, F::None, kHostPort, "BoxSummary[]"},
    {"box_fetch_cert", K::Async, F::EndsProcess, kHostOptPort, "CertificateInfo"},
    {"box_enrol", K::Async, F::EndsProcess, kEnrol, "BoxSummary"},
    {"mdns_browse", K::Async, F::ScanFailed, kMdnsBrowse, "DiscoveredBox[]"},
    {"box_probe_recents", K::Async, F::EmptyArray, {}, "RecentProbe[]"},
    {"box_meta_version", K::Async, F::EndsProcess, {}, "BoxVersionView"},
    // sign-in
    {"auth_identify", K::Async, F::InternalError, kEmail, "IdentifyResult"},
    {"auth_password_login", K::Async, F::InternalError, kEmailPassword, "LoginOutcome"},
    {"auth_request_otp", K::Async, F::InternalError, kEmail, "null"},
    {"auth_verify_otp", K::Async, F::InternalError, kEmailCode, "LoginOutcome"},
    {"auth_totp_verify", K::Async, F::InternalError, kTotpVerify, "SessionGrant"},
    {"auth_directory_start", K::Async, F::InternalError, kEmail, "DirectoryTicket"},
    {"auth_directory_poll", K::Async, F::InternalError, kTicket, "DirectoryPending | LoginOutcome"},
    {"auth_enrolment_peek", K::Async, F::InternalError, kCode, "EnrolmentPreview"},
    {"auth_enrolment_complete", K::Async, F::InternalError, kCodePassword, "SessionGrant"},
    {"auth_biometric_unlock", K::Async, F::InternalError, {}, "SessionGrant"},
    {"auth_logout", K::Async, F::InternalError, {}, "null"},
    {"auth_logout_all", K::Async, F::InternalError, {}, "null"},
    {"auth_change_password", K::Async, F::InternalError, kChangePassword, "null"},
    {"auth_capabilities", K::Async, F::EndsProcess, {}, "Capabilities"},
    {"auth_refresh", K::Async, F::InternalError, {}, "LoginOutcome"},
    {"auth_ensure_fresh", K::Async, F::Null, {}, "SessionGrant | null"},
    {"auth_current", K::Async, F::EndsProcess, {}, "SessionGrant | null"},
    {"auth_is_locked", K::Async, F::EndsProcess, {}, "boolean"},
    {"auth_debug_snapshot", K::Async, F::EndsProcess, {}, "AuthDebugSnapshot"},
    // chat
    {"chat_capabilities", K::Async, F::EndsProcess, {}, "ChatCapabilities"},
    {"chat_completions", K::Async, F::EndsProcess, kBody, "unknown"},
    {"chat_create_thread", K::Async, F::EndsProcess, kOptName, "ThreadView"},
    {"chat_delete_thread", K::Async, F::EndsProcess, kId, "null"},
    {"chat_export_thread", K::Async, F::EndsProcess, kExport, "ThreadExport"},
    {"chat_generate_title", K::Async, F::EndsProcess, kId, "ThreadView"},
    {"chat_get_thread", K::Async, F::EndsProcess, kId, "ThreadView"},
    {"chat_list_messages", K::Async, F::EndsProcess, kListMessages, "MessagePage"},
    {"chat_list_models", K::Async, F::EndsProcess, {}, "unknown"},
    {"chat_list_threads", K::Async, F::EndsProcess, kListThreads, "ThreadPage"},
    {"chat_me", K::Async, F::EndsProcess, {}, "unknown"},
    {"chat_rewind", K::Async, F::EndsProcess, kRewind, "ThreadView"},
    {"chat_stream_start", K::Async, F::EndsProcess, kChatStream, "string"},
    {"chat_stream_stop", K::Sync, F::None, kStreamId, "null"},
    {"chat_update_thread", K::Async, F::EndsProcess, kUpdateThread, "ThreadView"},
    {"chat_uploads_create", K::Async, F::EndsProcess, kUploadCreate, "unknown"},
    {"chat_uploads_delete", K::Async, F::EndsProcess, kId, "null"},
    {"chat_uploads_delete_permanent", K::Async, F::EndsProcess, kId, "null"},
    {"chat_uploads_download", K::Async, F::EndsProcess, kId, "UploadDownload"},
    {"chat_uploads_list", K::Async, F::EndsProcess, {}, "unknown"},
    {"chat_uploads_preview", K::Async, F::EndsProcess, kId, "unknown"},
    {"chat_uploads_save", K::Async, F::EndsProcess, kId, "string"},
    {"incognito_stream_start", K::Async, F::EndsProcess, kIncognitoStream, "string"},
    {"reveal_path", K::Sync, F::None, kPath, "null"},
    // skills and tool connections
    {"skills_list", K::Async, F::EndsProcess, {}, "SkillSummaryView[]"},
    {"skills_get", K::Async, F::EndsProcess, kName, "SkillDetailView"},
    {"skills_list_own", K::Async, F::EndsProcess, {}, "SkillOwnedView[]"},
    {"skills_get_own", K::Async, F::EndsProcess, kName, "SkillOwnedView"},
    {"skills_create_own", K::Async, F::EndsProcess, kSkillCreate, "SkillOwnedView"},
    {"skills_update_own", K::Async, F::EndsProcess, kSkillUpdate, "SkillOwnedView"},
    {"skills_delete_own", K::Async, F::EndsProcess, kName, "null"},
    {"skills_upload_own_resource", K::Async, F::EndsProcess, kSkillResource, "SkillResourceView"},
    {"skills_delete_own_resource", K::Async, F::EndsProcess, kSkillResourceId, "null"},
    {"mcp_list_own_servers", K::Async, F::EndsProcess, {}, "McpServerListView"},
    {"mcp_set_enabled", K::Async, F::EndsProcess, kMcpEnabled, "McpServerView"},
    {"mcp_set_my_token", K::Async, F::EndsProcess, kMcpToken, "McpServerView"},
    {"mcp_test_own_server", K::Async, F::EndsProcess, kName, "McpTestResult"},
    {"mcp_create_request", K::Async, F::EndsProcess, kMcpRequest, "McpServerRequestView"},
    {"mcp_list_requests", K::Async, F::EndsProcess, {}, "McpServerRequestView[]"},
    {"mcp_inbound_info", K::Async, F::EndsProcess, {}, "McpInboundInfo"},
    {"mcp_endpoint_url", K::Sync, F::None, {}, "string"},
    // the personal tokens kept in the secret store until an administrator approves a server
    {"mcp_pending_tokens_read", K::Async, F::EndsProcess, {}, "string | null"},
    {"mcp_pending_tokens_write", K::Async, F::EndsProcess, kValue, "null"},
    // account and developer console
    {"account_get_me", K::Async, F::EndsProcess, {}, "MeView"},
    {"account_get_usage", K::Async, F::EndsProcess, kDays, "UsageView"},
    {"account_get_leaderboard", K::Async, F::EndsProcess, kDays, "LeaderboardView"},
    {"account_list_api_keys", K::Async, F::EndsProcess, {}, "ApiKeyView[]"},
    {"account_create_api_key", K::Async, F::EndsProcess, kCreateKey, "CreatedApiKeyView"},
    {"account_revoke_api_key", K::Async, F::EndsProcess, kKeyId, "null"},
    {"totp_enroll", K::Async, F::EndsProcess, {}, "TotpEnrollment"},
    {"totp_confirm", K::Async, F::EndsProcess, kCode, "TotpConfirmResult"},
    {"playground_stream_start", K::Async, F::EndsProcess, kPlaygroundStream, "string"},
    {"copy_api_key_30s", K::Sync, F::None, kValue, "null"},
};

// These two bounds must follow the table. bind does not look at them, so a command with a shorter
// or longer name could be bound and still not be found by match, and its calls would be answered
// as unknown.
constexpr std::size_t kMinName = 7;   // chat_me
constexpr std::size_t kMaxName = 29;  // chat_uploads_delete_permanent

[[noreturn]] void job_panicked() {
    std::fprintf(stderr, "command body panicked on the blocking pool\n");
    std::abort();
}

// Turns a body's result into one of three replies: the value, a plain-text rejection when the
// error has an empty code, or a rejection that carries the whole error. An error meant to reach
// the page with a code must therefore have that code filled in.
Reply answer(Result<Json>&& r) {
    if (r) return resolved(std::move(*r));  // a reply may be large (a download): moved, never copied
    if (r.error().code.empty()) return rejected(r.error().message);  // plain-text rejection
    return rejected(r.error());
}

// The answer for a job that never completed, by the table's failed-job column.
Reply failed_job_answer(FailedJob kind, const std::string& why) {
    // Three kinds of row reject or resolve so that the page can go on: auth_ensure_fresh gets null
    // and box_probe_recents an empty list, as if there were nothing to report. The two kinds that
    // break out of the switch reach job_panicked and do not return.
    switch (kind) {
        case F::InternalError:
            return rejected(CommandError{"internal_error", "Background task failed: " + why});
        case F::Null: return resolved(nullptr);
        case F::EmptyArray: return resolved(Json::array());
        case F::ScanFailed: return rejected(CommandError{"network_error", "Scan failed: " + why});
        case F::EndsProcess:
        case F::None: break;
    }
    job_panicked();
}

// Used as the reason when the pool does not take a job; auth_logout, for instance, then answers
// "Background task failed: task was cancelled".
const char* kCancelled = "task was cancelled";
}  // namespace

// One table row with what bind adds to it. Until then `binder` is empty, and the command counts as
// not found even though its name is in the table.
struct Dispatcher::Entry {
    CommandInfo info;
    Binder binder;
    // Optional. Runs when the pool refuses the job, in place of the body that will not run.
    std::function<void()> not_run;
};

const std::vector<CommandInfo>& command_infos() { return kCommands; }

Dispatcher::Dispatcher(Context ctx, runtime::BlockingPool& pool) : ctx_(ctx), pool_(pool) {
    entries_.reserve(kCommands.size());
    // Each entry has its own allocation, so the plain pointers that match gives out do not depend
    // on where the vector keeps its elements.
    for (const auto& info : kCommands) entries_.push_back(std::make_unique<Entry>(Entry{info, nullptr, nullptr}));
}

// Defined here because Entry is complete only in this file, and destroying the owned entries needs
// the complete type.
Dispatcher::~Dispatcher() = default;

// Binding a name again replaces the earlier binder and hook. A name that is not in the table ends
// the process, so a mismatch between the table and the code that binds it shows at once instead of
// as a command that cannot be found.
void Dispatcher::bind(std::string_view name, Binder binder, std::function<void()> not_run) {
    for (auto& e : entries_) {
        if (e->info.name == name) {
            e->binder = std::move(binder);
            e->not_run = std::move(not_run);
            return;
        }
    }
    // The name is a view that need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "binding unknown command %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

const Dispatcher::Entry* Dispatcher::match(std::string_view name) const {
    // Turns away names of impossible length before the walk over the table; the length test in the
    // loop likewise comes before the comparison of characters.
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    for (const auto& e : entries_)
        if (e->info.name.size() == name.size() && e->info.name == name) return e.get();
    return nullptr;
}

bool Dispatcher::bound(std::string_view name) const {
    const Entry* entry = match(name);
    return entry && entry->binder;
}

// Gives the body back without running it. Unlike bind_call, it does not check the declared
// arguments first, so what gets refused here is up to the binder. An unknown name and a known one
// without a binder get the same answer.
ArgResult<Body> Dispatcher::prepare(std::string_view name, const Args& args) {
    const Entry* entry = match(name);
    if (!entry || !entry->binder) return std::unexpected(command_not_found(name));
    return entry->binder(args, ctx_);
}

namespace {

// Checks the declared arguments in table order and runs the binder: the body, or the answer
// that refuses the call.
std::expected<Body, Reply> bind_call(const CommandInfo& info, const Binder& binder, const Call& call, Context& ctx) {
    // Static because Args keeps a reference to the object it reads. Arguments that are not an
    // object count as an empty one, so a required key is then reported as missing.
    static const Json kEmpty = Json::object();
    const Json& object = call.args.is_object() ? call.args : kEmpty;
    Args args(call.name, object, call.on_event, info.args, call.files);
    // The first argument that fails decides the answer, so the order of keys in a list is also the
    // order in which faults are reported. The binder is not called after a failure.
    for (const ArgSpec& spec : info.args)
        if (auto rejection = args.check(spec)) return std::unexpected(rejected(std::move(*rejection)));
    // `args` lives until the end of this function, while the body may run later on another thread.
    // A binder must therefore copy what the body needs, not keep a reference to `args`.
    ArgResult<Body> body = binder(args, ctx);
    if (!body) return std::unexpected(rejected(body.error()));
    return std::move(*body);
}

// Bytes arrive as large texts: reading them is work for the pool, not the main thread.
bool takes_bytes(const CommandInfo& info) {
    for (const ArgSpec& spec : info.args)
        if (spec.type == ArgType::Bytes) return true;
    return false;
}

}  // namespace

// False means that no binder was found and nothing was answered, which leaves the reply to the
// caller. True means that the call has been answered or that a job on the pool will answer it.
bool Dispatcher::dispatch_command(Call call) {
    const Entry* entry = match(call.name);
    if (!entry || !entry->binder) return false;

    // Sync commands are left out of this path even if they take bytes, since their body must run
    // on the calling thread.
    if (entry->info.kind == CommandKind::Async && takes_bytes(entry->info)) {
        FailedJob failed = entry->info.failed_job;
        // Taken out before the call is moved into `held`. It is shared because both the job and
        // the refusal branch below need it, and submit may already have used up the closure when
        // it returns false.
        auto respond = std::make_shared<Responder>(std::move(call.respond));
        auto held = std::make_shared<Call>(std::move(call));
        // The job holds a plain pointer to the entry and the address of `ctx_`, so the dispatcher
        // must outlive the jobs it has handed to the pool.
        bool taken = pool_.submit([entry, held, respond, ctx = &ctx_] {
            auto body = bind_call(entry->info, entry->binder, *held, *ctx);
            held->args = Json();  // the body holds what it read; the arguments' text goes now
            if (!body) return (*respond)(std::move(body.error()));
            (*respond)(answer((*body)()));
        });
        // The hook has to run before the answer is made, because failed_job_answer ends the
        // process for an EndsProcess row and nothing after it would run.
        if (!taken) {
            if (entry->not_run) entry->not_run();
            (*respond)(failed_job_answer(failed, kCancelled));
        }
        return true;
    }

    // From here the arguments are read on the calling thread, so a refusal for a missing or wrong
    // argument is delivered before this method returns, for Async commands too.
    auto body = bind_call(entry->info, entry->binder, call, ctx_);
    if (!body) {
        call.respond(std::move(body.error()));
        return true;
    }

    // The body runs in place and holds up the calling thread until it is done. The pool is not
    // involved, which is why Sync rows carry F::None.
    if (entry->info.kind == CommandKind::Sync) {
        call.respond(answer((*body)()));
        return true;
    }

    FailedJob failed = entry->info.failed_job;
    auto respond = std::make_shared<Responder>(std::move(call.respond));
    // Only the body and the responder go to the pool. The call and its arguments end with this
    // method, which works because the body already holds what the binder read from them.
    bool taken = pool_.submit(
        [body = std::move(*body), respond] { (*respond)(answer(body())); });
    // Same order as on the bytes path: the hook first, then an answer that may not return. For
    // mdns_browse the page gets a network_error, "Scan failed: task was cancelled"; for box_clear
    // the process ends.
    if (!taken) {
        if (entry->not_run) entry->not_run();
        (*respond)(failed_job_answer(failed, kCancelled));
    }
    return true;
}

}  // namespace orvik
