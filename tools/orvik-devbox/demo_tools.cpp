/*
 * Serves the demo box's skill and MCP server routes from memory: a shared skill catalogue, a fixed
 * list of servers, and per account its own skills, server choices and access requests. The route
 * table leads through signed_in, which finds the account, takes the lock, seeds the account's data
 * on first use and passes it to a handler. The handler checks path and body, changes that data and
 * builds the reply with the helpers in State. Connection tests follow an outcome set for the
 * server, and nothing is contacted. Handlers use pointers into the locked data, so they must not
 * run outside signed_in.
 */
#include "demo_tools.hpp"

#include "demo_http.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <vector>

namespace orvik::devbox {
namespace {

using orvik::testing::BoxDouble;
using orvik::testing::RecordedRequest;
using orvik::testing::Reply;

// Passed to body_object, so a body above 262144 bytes gets the same 400 as one that is not a JSON
// object.
constexpr std::size_t kMaxJsonBody = 256 * 1024;
// Measured on the file's own bytes once file_part has cut them out, not on the whole multipart
// body. The 413 text in add_resource spells out 5 MiB, so change both together.
constexpr std::size_t kMaxResourceBytes = 5 * 1024 * 1024;
// Checked when a file with a new name is added; replacing a file still works on a full skill. The
// 409 text repeats the number.
constexpr std::size_t kMaxResources = 20;

// Runs of lower-case letters and digits joined by single hyphens: "sql-review" passes, while "-a",
// "a--b", "a-" and the empty text fail. The length limit of 64 is a separate check where the
// pattern is used.
const std::regex kNamePattern("^[a-z0-9]+(-[a-z0-9]+)*$");

// EVP_Digest sets n to the digest's real length, 32 for SHA-256, so the result is 64 hex digits
// although the buffer is sized for the largest digest.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

// One path segment, percent-decoded; none for a bad escape or an empty segment.
std::optional<std::string> decode_segment(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // Unlike pct_decode, which copies a bad escape through, this refuses the whole segment.
        // "%4" fails because its second digit would lie past the end.
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
            return std::nullopt;
        // The isxdigit tests above guarantee two hex digits, so stoi cannot throw here: "2f" gives
        // 47, which is "/".
        out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The raw path after `prefix`, split at "/".
std::vector<std::string> segments_after(const RecordedRequest& r, const std::string& prefix) {
    // Splitting comes before decoding, so an escaped "%2F" stays inside its segment.
    // "weekly-report/resources/res-1" gives three parts, and a path that ends at the prefix gives
    // one empty part, so the list has at least one entry.
    std::vector<std::string> out;
    // The prefix must be the one the route is registered under; substr throws if it is longer than
    // the path.
    std::string rest = r.path().substr(prefix.size());
    std::size_t pos = 0;
    while (true) {
        auto slash = rest.find('/', pos);
        out.push_back(rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

Reply data_reply(int status, Json record) { return json_reply(status, Json{{"data", std::move(record)}}); }
Reply unauthorized() { return message(401, "Authentication required"); }

// An empty array passes, since all_of is true for no elements; that is how a change request clears
// a skill's tags.
bool is_text_list(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

// An http(s) address: scheme, host (lower case) and the rest; none for anything else.
struct Address {
    // rest keeps the port together with path, query and fragment, for example ":8443/mcp". A user
    // name and password before the host are matched but not kept.
    std::string scheme, host, rest;
};
// The groups are scheme, user information, host (a name or a bracketed IPv6 address), port, and
// whatever follows from "/", "?" or "#". The whole text has to match, so blanks inside the address
// refuse it.
std::optional<Address> parse_address(const std::string& url) {
    static const std::regex re(R"(^(https?)://([^/?#@\s]+@)?([^/?#:\s]+|\[[0-9a-fA-F:.]+\])(:\d+)?([/?#][^\s]*)?$)",
                               std::regex::icase);
    std::smatch m;
    if (!std::regex_match(url, m, re)) return std::nullopt;
    // An optional group that did not take part gives an empty text, so an address without port or
    // path gets an empty rest.
    return Address{lower(m[1]), lower(m[3]), m[4].str() + m[5].str()};
}

// Addresses compared the way the page compares them: case of scheme and host, trailing "/".
std::string address_key(const std::string& url) {
    // A text that does not parse is its own key, so it equals just an identical text.
    auto a = parse_address(url);
    if (!a) return url;
    std::string rest = a->rest;
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    // The loop above stops at one character, so a lone "/" is dropped here and a bare host equals
    // the same host with a slash. ":8443/mcp//" becomes ":8443/mcp" in the loop already.
    if (rest == "/") rest.clear();
    return a->scheme + "://" + a->host + rest;
}

// The one "file" part of a multipart body: its file name, media type and bytes.
struct FilePart {
    // filename may stay empty, in which case add_resource picks a name; mime has a fallback set by
    // file_part.
    std::string filename, mime, bytes;
};
// Walks the body from delimiter to delimiter, reads the headers of the part in between and returns
// the first part that is the file. A missing boundary, a part without a blank line after its
// headers, or one with no delimiter after it gives none.
std::optional<FilePart> file_part(const RecordedRequest& r) {
    auto type = r.header("Content-Type");
    if (!type) return std::nullopt;
    auto at = type->find("boundary=");
    if (at == std::string::npos) return std::nullopt;
    std::string boundary = type->substr(at + 9);
    // Further parameters after the boundary are cut off first, so that the quote removal below
    // finds the closing quote at the end.
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() > 1 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = r.body.find(delimiter);
    while (pos != std::string::npos) {
        std::size_t head_start = pos + delimiter.size();
        // "--" right after the delimiter marks the end of the multipart body, so the search stops
        // without a file.
        if (r.body.compare(head_start, 2, "--") == 0) break;
        head_start += 2;  // CRLF
        std::size_t head_end = r.body.find("\r\n\r\n", head_start);
        if (head_end == std::string::npos) return std::nullopt;
        // The line break before the next delimiter belongs to the delimiter, not to the content,
        // so it is part of what is searched for. Starting right after the blank line also finds
        // the end of an empty file.
        std::size_t next = r.body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) return std::nullopt;
        std::string head = r.body.substr(head_start, head_end - head_start);
        std::smatch m;
        if (std::regex_search(head, m, std::regex(R"(name="file")", std::regex::icase))) {
            FilePart part;
            // The plain file name wins over the extended, percent-coded form. If the extended one
            // does not decode, its raw text is kept.
            if (std::regex_search(head, m, std::regex(R"xx(filename="([^"]*)")xx"))) part.filename = m[1];
            else if (std::regex_search(head, m, std::regex(R"(filename\*=utf-8''([^;\r\n]*))", std::regex::icase)))
                part.filename = decode_segment(m[1]).value_or(m[1]);
            // The fallback for a part without a Content-Type header of its own.
            part.mime = "application/octet-stream";
            if (std::regex_search(head, m, std::regex(R"(Content-Type:\s*([^\r\n]+))", std::regex::icase))) part.mime = m[1];
            // With head_end at 100 and next at 150, the content starts at 104 and is 150 - 100 - 4
            // = 46 bytes long.
            part.bytes = r.body.substr(head_end + 4, next - head_end - 4);
            return part;
        }
        // Skips the line break so that pos stands on the delimiter itself, as it does on entering
        // the loop.
        pos = next + 2;
    }
    return std::nullopt;
}

// ---- content ---------------------------------------------------------------------------------

struct Resource {
    // The bytes stay in memory, and the JSON form describes them by size and SHA-256 without
    // including them. The hash is computed anew on each call, so it follows the bytes without
    // being stored.
    std::string id, filename, mime, bytes;
    Json json() const {
        return Json{{"id", id},
                    {"filename", filename},
                    {"mime", mime},
                    {"size_bytes", bytes.size()},
                    {"sha256", sha256_hex(bytes)}};
    }
};

Json resources_json(const std::vector<Resource>& list) {
    // Starts as an array so that a skill without files shows [] rather than null.
    Json a = Json::array();
    for (const auto& r : list) a.push_back(r.json());
    return a;
}

// One shared skill. Its age is kept in days and turned into a date against the clock when asked
// for, so the demo does not look older the longer it runs. catalogue() fills the fields by
// position, so reordering them means reordering its rows.
struct CatalogueSkill {
    std::string name, description, version;
    std::vector<std::string> tags;
    std::string content;
    std::int64_t revision;
    std::int64_t updated_days_ago;
    std::vector<Resource> resources;
};

// State calls this once and keeps the result. No handler changes the list, so accounts see the
// same entries, apart from those that an own skill of the same name covers.
std::vector<CatalogueSkill> catalogue() {
    return {
        {"meeting-notes",
         "Turns a meeting transcript into decisions, owners and follow-ups.",
         "1.4.0",
         {"writing", "meetings"},
         "# Meeting notes\n\nRead the transcript and write three sections: **Decisions**, **Owners and follow-ups** "
         "(one line each: who, what, by when) and **Open questions**. Quote people only when the wording matters. "
         "Use the agenda template when the user asks for the next meeting's agenda.\n",
         7,
         3,
         {{"res-agenda", "agenda-template.md", "text/markdown",
           "# Agenda\n\n1. Decisions since last time\n2. Blockers\n3. Next steps\n"}}},
        {"sql-review",
         "Reviews SQL for correctness, performance and injection risks.",
         "0.9.2",
         {"code", "databases"},
         "# SQL review\n\nCheck each query for: joins without conditions, missing indexes on filtered columns, "
         "`SELECT *` in application code, and values concatenated into query text. Suggest a parameterised form "
         "for every concatenation you find.\n",
         12,
         10,
         {}},
        {"release-notes",
         "Drafts release notes from a list of merged changes.",
         "2.1.0",
         {"writing", "engineering"},
         "# Release notes\n\nGroup the changes under *New*, *Improved* and *Fixed*. Write for the people who use the "
         "product, not for the people who built it: say what changed for them, leave out internal refactors.\n",
         4,
         21,
         {}},
        {"csv-cleanup",
         "Suggests cleaning steps for CSV files: types, duplicates and missing values.",
         "1.0.1",
         {"data"},
         "# CSV clean-up\n\nLook at the header and the first rows. Propose a type for each column, list duplicate "
         "rows by key, and say how many values are missing per column before suggesting any change.\n",
         2,
         45,
         {}},
    };
}

// A value the user must enter, with the header named for it. set_server refuses a set of values
// that leaves one of these names empty.
struct UserVariable {
    std::string name, header;
};

// The result that a connection test plays out: ok lists the tools if a credential is there,
// refused and off report a fixed error whatever the user has saved.
enum class TestOutcome { ok, refused, off };

// The {} defaults let servers() name just the fields it needs. Its designated initialisers must
// follow the order of declaration, so a new field has to be added at the same place in both.
struct Server {
    std::string id{}, name{}, description{}, url{}, transport{}, auth_mode{};
    bool has_extra_headers = false;
    bool has_auth_token = false;
    std::vector<UserVariable> user_variables{};
    // Reported to the app, but the connection test goes by outcome instead. A server that is
    // turned off therefore sets both, as code-search does.
    bool enabled = true;  // the administrator's switch
    std::vector<std::pair<std::string, std::string>> tools{};
    TestOutcome outcome = TestOutcome::ok;
    std::int64_t created_days_ago = 30;

    // The one place where auth_mode is interpreted: any value other than "organisation" counts as
    // a server for which users bring their own credential.
    bool organisation() const { return auth_mode == "organisation"; }
};

// Shown in two ways: as the result of a test, and in the server list before any test was run. The
// port repeats the one in the crm server's address.
const char* kRefused = "The CRM server refused the connection on port 8443.";
const char* kOff = "An administrator has turned this server off.";

// Five servers that cover the app's cases: a shared credential, a personal token, named values, a
// refused connection and a server that is turned off. The names serve as keys for lookup and for
// the accounts' choices, so they must stay unique.
std::vector<Server> servers() {
    std::vector<Server> out;
    Server wiki{.id = "mcp-wiki",
                .name = "company-wiki",
                .description = "Search and read pages of the company wiki.",
                .url = "https://wiki.example.com/mcp",
                .transport = "streamable-http",
                .auth_mode = "organisation",
                .has_auth_token = true,
                .tools = {{"search_pages", "Full-text search over every space you can read."},
                          {"get_page", "One page as Markdown, with its attachments listed."}},
                .created_days_ago = 90};
    out.push_back(wiki);
    Server issues{.id = "mcp-issues",
                  .name = "issue-tracker",
                  .description = "Create, search and comment on issues as yourself.",
                  .url = "https://issues.example.com/mcp",
                  .transport = "streamable-http",
                  .auth_mode = "person",
                  .tools = {{"search_issues", "Issues matching a query, newest first."},
                            {"create_issue", "Opens an issue in a project you can write to."},
                            {"add_comment", "Comments on an issue."}},
                  .created_days_ago = 40};
    out.push_back(issues);
    // The one entry with user_variables. set_server wants both values for it and accepts no token
    // other than null.
    Server builds{.id = "mcp-builds",
                  .name = "build-status",
                  .description = "Pipeline runs and test results of your CI project.",
                  .url = "https://ci.example.com/mcp/v1",
                  .transport = "sse",
                  .auth_mode = "person",
                  .user_variables = {{"CI_TOKEN", "X-CI-Token"}, {"PROJECT", "X-CI-Project"}},
                  .tools = {{"latest_runs", "The last runs of a branch."}, {"failed_tests", "Failures of one run."}},
                  .created_days_ago = 14};
    out.push_back(builds);
    Server crm{.id = "mcp-crm",
               .name = "crm",
               .description = "Customer accounts and open deals.",
               .url = "https://crm.example.com:8443/mcp",
               .transport = "streamable-http",
               .auth_mode = "organisation",
               .has_extra_headers = true,
               .has_auth_token = true,
               .outcome = TestOutcome::refused,
               .created_days_ago = 7};
    out.push_back(crm);
    Server search{.id = "mcp-code",
                  .name = "code-search",
                  .description = "Search across the company's repositories.",
                  .url = "https://code.example.com/mcp",
                  .transport = "streamable-http",
                  .auth_mode = "organisation",
                  .has_auth_token = true,
                  .enabled = false,
                  .outcome = TestOutcome::off,
                  .created_days_ago = 120};
    out.push_back(search);
    return out;
}

// A skill that belongs to one account. The name is its key within the account and stays fixed;
// revision starts at 1 and goes up by one with a change of the skill or its files. tags starts as
// an array so that an empty list is sent as [].
struct OwnSkill {
    std::string id{}, name{}, description{}, version{};
    Json tags = Json::array();
    std::string content{};
    std::int64_t revision = 1;
    bool enabled = true;
    std::int64_t created_at = 0, updated_at = 0;
    std::vector<Resource> resources{};
};

// What one account chose for one server. The values are secrets: kept here, never printed.
struct ServerPrefs {
    // Unset means that the user has not chosen, and the kind of server decides: on for an
    // organisation's server, off for a personal one.
    std::optional<bool> enabled_for_me;
    // Either token and extra_headers are in use or values is; set_server clears one side when it
    // saves the other.
    std::optional<std::string> token;
    std::map<std::string, std::string> extra_headers;
    std::map<std::string, std::string> values;
    std::optional<std::int64_t> last_connected_at;
    std::optional<std::string> last_error;

    // Empty texts do not count as a credential, so saving the token "" is the same as having none.
    // Extra headers count even without a token.
    bool has_mine() const {
        bool any_value = std::any_of(values.begin(), values.end(), [](const auto& kv) { return !kv.second.empty(); });
        return (token && !token->empty()) || !extra_headers.empty() || any_value;
    }
};

// A user's wish for a new server. server_id and resolved_at stay empty while the status is
// "pending"; the seeded approved request shows them filled.
struct AccessRequest {
    std::string id{}, name{}, url{}, host{}, status{};
    bool personal_token_intended = false;
    std::optional<std::string> server_id{};
    std::int64_t created_at = 0;
    std::optional<std::int64_t> resolved_at{};
};

struct AccountTools {
    // Handlers hold pointers to elements of this vector, which adding or erasing a skill can
    // invalidate.
    std::vector<OwnSkill> skills;  // in creation order
    std::map<std::string, ServerPrefs> prefs;  // by server name
    std::vector<AccessRequest> requests;
};

}  // namespace

// What the handlers of the installed routes share. tools_of and the reply helpers take no lock
// themselves; signed_in holds the mutex around them.
struct ToolsDemo::State {
    Options options;
    std::mutex mutex;
    // The namespace must be written out here and in the next line, because inside the struct the
    // plain name means the member itself.
    std::vector<CatalogueSkill> catalogue = devbox::catalogue();
    std::vector<Server> servers = devbox::servers();
    // A map keeps its elements in place, so the reference from tools_of stays valid when another
    // account is added.
    std::map<std::string, AccountTools> accounts;  // by account id

    std::int64_t now() const { return now_seconds(options.now); }
    void say(const std::string& line) const { say_line(options.say, line); }

    // The account's tools, seeded on first use: one skill of its own and two earlier requests.
    AccountTools& tools_of(const Account& a) {
        // fresh is true just for the first request of an account. Seeding hangs on that and not on
        // empty lists, so a deleted sample skill does not come back.
        auto [it, fresh] = accounts.try_emplace(a.id);
        if (!fresh) return it->second;
        // One reading of the clock serves the whole seed, which keeps the dates consistent. 86400
        // is a day in seconds: the sample skill was created 20 days ago and last changed 2 days
        // ago.
        std::int64_t t = now();
        OwnSkill weekly{.id = "sk-" + random_hex(6),
                        .name = "weekly-report",
                        .description = "Writes my Friday status report from the week's notes.",
                        .version = "1.1.0",
                        .tags = Json::array({"writing", "status"}),
                        .content = "# Weekly report\n\nSummarise the notes I paste under **Done**, **Next week** and "
                                   "**Needs help**. Keep it under 200 words and use the team's template.\n",
                        .revision = 3,
                        .enabled = true,
                        .created_at = t - 86400 * 20,
                        .updated_at = t - 86400 * 2};
        weekly.resources.push_back({"res-" + random_hex(6), "team-template.md", "text/markdown",
                                    "## Done\n- \n\n## Next week\n- \n\n## Needs help\n- \n"});
        it->second.skills.push_back(std::move(weekly));
        it->second.requests.push_back({.id = "req-" + random_hex(6),
                                       .name = "translation-memory",
                                       .url = "https://tm.example.com/mcp",
                                       .host = "tm.example.com",
                                       .status = "pending",
                                       .personal_token_intended = true,
                                       .created_at = t - 86400 * 3});
        // Matches the company-wiki entry in servers(): the same id and address, and resolved 90
        // days ago, the day that server was created. Keep the two in step.
        it->second.requests.push_back({.id = "req-" + random_hex(6),
                                       .name = "company-wiki",
                                       .url = "https://wiki.example.com/mcp",
                                       .host = "wiki.example.com",
                                       .status = "approved",
                                       .server_id = "mcp-wiki",
                                       .created_at = t - 86400 * 95,
                                       .resolved_at = t - 86400 * 90});
        return it->second;
    }

    // The pointer refers into the list built with the State, which the handlers do not resize.
    // nullptr means that no server has exactly this name.
    Server* server(const std::string& name) {
        for (auto& s : servers)
            if (s.name == name) return &s;
        return nullptr;
    }

    // Merges what is the same for everyone with one account's choices. The saved token, headers
    // and values do not go into the reply; has_my_token just says whether something is there.
    Json server_json(const Server& s, const ServerPrefs& p) const {
        std::int64_t t = now();
        Json vars = Json::array();
        for (const auto& v : s.user_variables) vars.push_back(Json{{"name", v.name}, {"header", v.header}});
        Json tools = Json::array();
        for (const auto& [name, description] : s.tools) tools.push_back(Json{{"name", name}, {"description", description}});
        bool mine = p.has_mine();
        // A person-level server is off for the user until they turn it on.
        bool on = p.enabled_for_me.value_or(s.organisation());
        // Empty when a personal server has nothing saved yet. An organisation's server reports
        // "shared" whatever the user's own entries are.
        std::string credential = s.organisation() ? "shared" : mine ? "personal" : "";
        Json last_error = p.last_error ? Json(*p.last_error) : Json(nullptr);
        // A server set to refuse shows its error in the list even before the user's first test.
        if (s.outcome == TestOutcome::refused && !p.last_error) last_error = kRefused;
        return Json{{"id", s.id},
                    {"name", s.name},
                    {"description", s.description},
                    {"url", s.url},
                    {"transport", s.transport},
                    {"auth_mode", s.auth_mode},
                    {"has_extra_headers", s.has_extra_headers},
                    {"has_auth_token", s.has_auth_token},
                    {"has_my_token", mine},
                    {"user_variables", vars},
                    {"enabled_for_me", on},
                    {"effective_credential", credential},
                    {"enabled", s.enabled},
                    {"last_connected_at", iso_time_or_null(p.last_connected_at)},
                    {"last_error", last_error},
                    {"tools", tools},
                    {"created_at", iso_time(t - 86400 * s.created_days_ago)},
                    {"updated_at", iso_time(t - 86400 * std::min<std::int64_t>(s.created_days_ago, 5))}};
    }

    // Needs no State, since an own skill stores its times as Unix seconds, unlike the catalogue
    // and the servers with their ages in days.
    static Json skill_json(const OwnSkill& s, const Account& a) {
        return Json{{"id", s.id},
                    {"name", s.name},
                    {"description", s.description},
                    {"version", s.version},
                    {"tags", s.tags},
                    {"content", s.content},
                    {"revision", s.revision},
                    {"enabled", s.enabled},
                    {"organization_id", "org-demo"},
                    {"created_by", a.id},
                    {"created_at", iso_time(s.created_at)},
                    {"updated_at", iso_time(s.updated_at)},
                    {"resources", resources_json(s.resources)},
                    {"resource_count", s.resources.size()}};
    }

    // The requester is taken from the account whose list holds the request, so the request itself
    // stores no owner.
    Json request_json(const AccessRequest& q, const Account& a) const {
        return Json{{"id", q.id},
                    {"name", q.name},
                    {"url", q.url},
                    {"host", q.host},
                    {"status", q.status},
                    {"personal_token_intended", q.personal_token_intended},
                    {"requester_user_id", a.id},
                    {"requester_email", a.email},
                    {"requester_name", a.name},
                    {"server_id", q.server_id ? Json(*q.server_id) : Json(nullptr)},
                    {"created_at", iso_time(q.created_at)},
                    {"resolved_at", iso_time_or_null(q.resolved_at)}};
    }
};

// The callbacks are in place before install can hand the state to a server, so no handler sees
// them half set.
ToolsDemo::ToolsDemo(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

// Installed handlers hold the state through their own shared_ptr, so it lives on in a server that
// outlasts this object.
ToolsDemo::~ToolsDemo() = default;

namespace {

using R = const RecordedRequest&;
using Shared = std::shared_ptr<ToolsDemo::State>;
using State = ToolsDemo::State;
using Account = ToolsDemo::Account;
using Handle = Reply (*)(const Shared&, R, const Account&, AccountTools&);

// These two must equal the paths of the prefix routes in kRoutes, closing "/" included, because
// segments_after cuts off exactly that many characters.
const std::string kOwnSkills = "/v1/me/skills/";
const std::string kServerPaths = "/v1/me/mcp/servers/";

// Runs `handle` for the signed-in account under the lock; 401 without one.
template <Handle handle>
Reply signed_in(const Shared& s, R r) {
    // Runs before the lock is taken, so a callback with a lock of its own is not nested inside
    // this one. With no callback set, the request counts as not signed in.
    auto account = s->options.account_of ? s->options.account_of(r) : std::nullopt;
    if (!account) return unauthorized();
    // Held until the reply is built, including the handler's console line. The mutex is not
    // recursive, so a say callback must not send a request back into these routes and wait for it.
    std::lock_guard lk(s->mutex);
    return handle(s, r, *account, s->tools_of(*account));
}

// ---- the catalogue
// What the assistant can use: the account's enabled skills, then the shared ones whose name
// none of those takes (the account's own one wins).
Reply usable_skills(const Shared& s, R, const Account&, AccountTools& t) {
    Json list = Json::array();
    std::set<std::string> own;
    for (const auto& k : t.skills) {
        // A disabled skill is left out of own as well, so a shared skill of the same name becomes
        // visible again.
        if (!k.enabled) continue;
        own.insert(k.name);
        list.push_back(Json{{"name", k.name}, {"description", k.description}, {"version", k.version}, {"tags", k.tags}});
    }
    for (const auto& c : s->catalogue)
        if (!own.contains(c.name))
            list.push_back(Json{{"name", c.name}, {"description", c.description}, {"version", c.version}, {"tags", c.tags}});
    return data_reply(200, list);
}

// Follows the same order as usable_skills: an enabled own skill first, then the catalogue. A path
// with further segments or a bad escape leaves name empty, both loops then skip every entry, and
// the reply is 404.
Reply catalogue_skill(const Shared& s, R r, const Account&, AccountTools& t) {
    auto parts = segments_after(r, "/v1/skills/");
    auto name = parts.size() == 1 ? decode_segment(parts[0]) : std::nullopt;
    for (const auto& k : t.skills) {
        if (!name || !k.enabled || k.name != *name) continue;
        return data_reply(200, Json{{"name", k.name},
                                    {"description", k.description},
                                    {"version", k.version},
                                    {"tags", k.tags},
                                    {"content", k.content},
                                    {"revision", k.revision},
                                    {"updated_at", iso_time(k.updated_at)},
                                    {"resources", resources_json(k.resources)}});
    }
    for (const auto& c : s->catalogue) {
        if (!name || c.name != *name) continue;
        return data_reply(200, Json{{"name", c.name},
                                    {"description", c.description},
                                    {"version", c.version},
                                    {"tags", c.tags},
                                    {"content", c.content},
                                    {"revision", c.revision},
                                    {"updated_at", iso_time(s->now() - 86400 * c.updated_days_ago)},
                                    {"resources", resources_json(c.resources)}});
    }
    return message(404, "No skill by that name.");
}

// ---- own skills
Reply list_own(const Shared& s, R, const Account& a, AccountTools& t) {
    Json list = Json::array();
    // Disabled skills are included, since this is the list in which the user turns them back on.
    for (const auto& k : t.skills) list.push_back(State::skill_json(k, a));
    return data_reply(200, list);
}

// Everything is checked while the skill is still a local value; it joins the account's list after
// the last check, so a refused request leaves nothing behind.
Reply create_own(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto b = body_object(r, kMaxJsonBody);
    if (!b) return message(400, "Send the skill as a JSON object.");
    auto name = b->find("name");
    auto description = b->find("description");
    if (name == b->end() || !name->is_string() || description == b->end() || !description->is_string())
        return message(400, "A skill needs a name and a description.");
    std::string n = name->get<std::string>();
    if (!std::regex_match(n, kNamePattern) || n.size() > 64)
        return message(400, "Skill names use lower-case letters, digits and single hyphens.");
    // Only the account's own names are compared. Taking the name of a shared skill is allowed, and
    // the own one then covers it. find_skill relies on names being unique within the account.
    for (const auto& k : t.skills)
        if (k.name == n) return message(409, "You already have a skill named '" + n + "'.");
    // Without further members the skill starts enabled, at version 1.0.0 and revision 1, with
    // empty content and no tags.
    OwnSkill k{.id = "sk-" + random_hex(6), .name = n, .description = description->get<std::string>(),
               .version = "1.0.0"};
    if (auto v = b->find("content"); v != b->end()) {
        if (!v->is_string()) return message(400, "content must be text.");
        k.content = v->get<std::string>();
    }
    if (auto v = b->find("version"); v != b->end()) {
        if (!v->is_string()) return message(400, "version must be text.");
        k.version = v->get<std::string>();
    }
    if (auto v = b->find("tags"); v != b->end()) {
        if (!is_text_list(*v)) return message(400, "tags must be a list of texts.");
        k.tags = *v;
    }
    if (auto v = b->find("enabled"); v != b->end()) {
        if (!v->is_boolean()) return message(400, "enabled must be true or false.");
        k.enabled = v->get<bool>();
    }
    k.created_at = k.updated_at = s->now();
    // Copied rather than moved, because k is still needed for the reply.
    t.skills.push_back(k);
    s->say("[demo] " + a.email + " created the skill " + n);
    return data_reply(201, State::skill_json(k, a));
}

// Takes the raw path segment and decodes it itself; a bad escape counts as not found. Disabled
// skills are found too. Use the pointer before the list of skills changes.
OwnSkill* find_skill(AccountTools& t, const std::string& raw) {
    auto name = decode_segment(raw);
    if (!name) return nullptr;
    for (auto& k : t.skills)
        if (k.name == *name) return &k;
    return nullptr;
}

Reply own_skill(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto parts = segments_after(r, kOwnSkills);
    OwnSkill* k = parts.size() == 1 ? find_skill(t, parts[0]) : nullptr;
    if (!k) return message(404, "No skill of yours by that name.");
    return data_reply(200, State::skill_json(*k, a));
}

Reply change_own(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto parts = segments_after(r, kOwnSkills);
    OwnSkill* k = parts.size() == 1 ? find_skill(t, parts[0]) : nullptr;
    if (!k) return message(404, "No skill of yours by that name.");
    auto b = body_object(r, kMaxJsonBody);
    if (!b) return message(400, "Send the changes as a JSON object.");
    // The changes go into a copy that replaces the skill after the last check, so a request with
    // one good and one bad member changes nothing.
    OwnSkill next = *k;
    for (const char* key : {"description", "content", "version"}) {
        auto v = b->find(key);
        if (v == b->end()) continue;
        if (!v->is_string()) return message(400, std::string(key) + " must be text.");
        // Picks the field by its key. A further key in the loop's list needs its own branch here,
        // or it would be written to version.
        std::string& slot = std::string(key) == "description" ? next.description
                            : std::string(key) == "content"   ? next.content
                                                              : next.version;
        slot = v->get<std::string>();
    }
    if (auto v = b->find("tags"); v != b->end()) {
        if (!is_text_list(*v)) return message(400, "tags must be a list of texts.");
        next.tags = *v;
    }
    if (auto v = b->find("enabled"); v != b->end()) {
        if (!v->is_boolean()) return message(400, "enabled must be true or false.");
        next.enabled = v->get<bool>();
    }
    // Refused even when the name stays the same: find_skill and the covering of shared skills go
    // by it.
    if (b->contains("name")) return message(400, "A skill's name cannot be changed.");
    // Counts accepted requests, not differences: an empty object also takes revision 3 to 4.
    next.revision += 1;
    next.updated_at = s->now();
    *k = next;
    return data_reply(200, State::skill_json(*k, a));
}

// Serves two forms of path: one segment deletes the skill, and "<skill>/resources/<id>" deletes
// one of its files.
Reply delete_own(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto parts = segments_after(r, kOwnSkills);
    OwnSkill* k = parts.empty() ? nullptr : find_skill(t, parts[0]);
    if (!k) return message(404, "No skill of yours by that name.");
    if (parts.size() == 1) {
        // The line is written first because k points at the element that the erase removes.
        s->say("[demo] " + a.email + " deleted the skill " + k->name);
        std::erase_if(t.skills, [&](const OwnSkill& x) { return x.id == k->id; });
        return Reply::empty(204);
    }
    // Any other shape of path leaves id empty, so nothing is erased and the size check below
    // answers 404.
    auto id = parts.size() == 3 && parts[1] == "resources" ? decode_segment(parts[2]) : std::nullopt;
    auto before = k->resources.size();
    if (id) std::erase_if(k->resources, [&](const Resource& x) { return x.id == *id; });
    // An unchanged count means that no file had this id; the revision then stays as it was.
    if (k->resources.size() == before) return message(404, "No such file on that skill.");
    k->revision += 1;
    k->updated_at = s->now();
    return Reply::empty(204);
}

Reply add_resource(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto parts = segments_after(r, kOwnSkills);
    // An unknown skill and a path that does not end in "resources" get the same 404.
    OwnSkill* k = parts.size() == 2 && parts[1] == "resources" ? find_skill(t, parts[0]) : nullptr;
    if (!k) return message(404, "No skill of yours by that name.");
    auto part = file_part(r);
    if (!part) return message(400, "Attach the file as the form part \"file\".");
    if (part->bytes.size() > kMaxResourceBytes) return message(413, "Files up to 5 MiB can be attached.");
    std::string filename = part->filename.empty() ? "file" : part->filename;
    // A file of the same name is replaced where it stands in the list.
    auto same = std::find_if(k->resources.begin(), k->resources.end(),
                             [&](const Resource& x) { return x.filename == filename; });
    // same is looked up first so that replacing a file is not held back by the limit; only a new
    // name needs a free place.
    if (same == k->resources.end() && k->resources.size() >= kMaxResources)
        return message(409, "A skill holds at most 20 files.");
    // A replacement also gets a new id, so the old file's id no longer finds anything. The bytes
    // are moved out, so part->bytes must not be used after this.
    Resource res{"res-" + random_hex(6), filename, part->mime, std::move(part->bytes)};
    if (same != k->resources.end())
        *same = res;
    else
        k->resources.push_back(res);
    // Attaching a file counts as a change of the skill, as removing one does in delete_own.
    k->revision += 1;
    k->updated_at = s->now();
    s->say("[demo] " + a.email + (same != k->resources.end() ? " replaced " : " attached ") + res.filename + " to " +
           k->name);
    return data_reply(201, res.json());
}

// ---- MCP servers
Reply list_servers(const Shared& s, R, const Account&, AccountTools& t) {
    Json list = Json::array();
    // Looking up the choices with [] may add an empty entry, which means the same as no entry:
    // nothing chosen and nothing saved.
    for (const auto& srv : s->servers) list.push_back(s->server_json(srv, t.prefs[srv.name]));
    return json_reply(200, Json{{"data", list}, {"outbound_enabled", true}});
}

// Serves "<server>/enabled", the user's own switch, and "<server>/my-token", the user's
// credential. The credential comes as named values or as a token with optional headers, and both
// forms are checked completely before the saved ones change.
Reply set_server(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto parts = segments_after(r, kServerPaths);
    auto name = parts.size() == 2 ? decode_segment(parts[0]) : std::nullopt;
    Server* srv = name ? s->server(*name) : nullptr;
    if (!srv) return message(404, "No MCP server by that name.");
    ServerPrefs& p = t.prefs[srv->name];
    auto b = body_object(r, kMaxJsonBody);
    if (!b) return message(400, "Send a JSON object.");
    if (parts[1] == "enabled") {
        auto v = b->find("enabled");
        if (v == b->end() || !v->is_boolean()) return message(400, "enabled must be true or false.");
        p.enabled_for_me = v->get<bool>();
        return data_reply(200, s->server_json(*srv, p));
    }
    if (parts[1] != "my-token") return message(404, "Not found.");
    // A shared credential cannot be overridden per user; the switch above still works for such a
    // server.
    if (srv->organisation())
        return message(400, srv->name + " uses the organisation's shared credential.");
    if (auto v = b->find("values"); v != b->end()) {
        if (!v->is_object()) return message(400, "values must be an object of texts.");
        // Collected in a local map, so a refusal halfway through keeps the values saved earlier.
        std::map<std::string, std::string> values;
        for (const auto& [k, val] : v->items()) {
            if (!val.is_string()) return message(400, "values must be an object of texts.");
            values[k] = val.get<std::string>();
        }
        // [] adds an empty text for a missing name, so missing and empty are refused alike. For
        // build-status, sending just CI_TOKEN asks for PROJECT.
        for (const auto& var : srv->user_variables)
            if (values[var.name].empty()) return message(400, "Enter a value for " + var.name + ".");
        // Replaces the whole set, so names not sent again are gone, and drops a token and headers
        // saved earlier.
        p.values = std::move(values);
        p.token.reset();
        p.extra_headers.clear();
    } else {
        auto token = b->find("token");
        // The member must be there: null removes the saved token, while leaving it out is refused
        // so that it cannot delete by accident.
        if (token == b->end() || !(token->is_null() || token->is_string()))
            return message(400, "Required");
        std::map<std::string, std::string> headers;
        if (auto h = b->find("extra_headers"); h != b->end()) {
            if (!h->is_object()) return message(400, "extra_headers must be an object of texts.");
            for (const auto& [k, val] : h->items()) {
                if (!val.is_string()) return message(400, "extra_headers must be an object of texts.");
                headers[k] = val.get<std::string>();
            }
        }
        // null still passes for a server with named values, since this form is also the way to
        // remove them: the values are cleared below.
        if (!srv->user_variables.empty() && !token->is_null())
            return message(400, "Enter the values this server asks for instead of a token.");
        p.token = token->is_string() ? std::optional(token->get<std::string>()) : std::nullopt;
        p.extra_headers = std::move(headers);
        p.values.clear();
    }
    // With nothing left to sign in with, a personal server goes back to off and not connected.
    // Sending a null token for build-status without headers clears its values, makes has_mine
    // false and ends here.
    if (!p.has_mine()) {
        p.enabled_for_me = false;
        p.last_connected_at.reset();
    }
    // Only that something changed; the values themselves are never printed.
    s->say("[demo] " + a.email + (p.has_mine() ? " saved values for " : " removed the values for ") +
           srv->name);
    return data_reply(200, s->server_json(*srv, p));
}

// Plays a connection test and remembers its result for the server list. A failed test is still a
// 200 with ok set to false; other status codes concern the request itself.
Reply server_action(const Shared& s, R r, const Account&, AccountTools& t) {
    auto parts = segments_after(r, kServerPaths);
    auto name = parts.size() == 2 && parts[1] == "test" ? decode_segment(parts[0]) : std::nullopt;
    Server* srv = name ? s->server(*name) : nullptr;
    if (!srv) return message(404, "No MCP server by that name.");
    ServerPrefs& p = t.prefs[srv->name];
    std::optional<std::string> error;
    std::optional<std::string> credential;
    if (srv->organisation()) credential = "shared";
    else if (p.has_mine()) credential = "personal";
    // The order matters: a server that is off or refuses says so even when the user has saved
    // nothing, and a missing credential is reported last.
    if (srv->outcome == TestOutcome::off) {
        error = kOff;
    } else if (srv->outcome == TestOutcome::refused) {
        error = kRefused;
    } else if (!srv->organisation() && !p.has_mine()) {
        error = srv->user_variables.empty() ? "401 Unauthorized: a personal token is required"
                                            : "401 Unauthorized: required values are missing";
    }
    // Stays empty on an error, so the reply then counts 0 tools.
    Json tools = Json::array();
    if (error) {
        p.last_error = *error;
    } else {
        for (const auto& [n, d] : srv->tools) tools.push_back(Json{{"name", n}, {"description", d}});
        // A success clears the old error and sets the time of connection; a failure keeps the time
        // of the last success.
        p.last_error.reset();
        p.last_connected_at = s->now();
    }
    return data_reply(200, Json{{"ok", !error},
                                {"tools", tools.size()},
                                {"tool_list", tools},
                                {"error", error ? Json(*error) : Json(nullptr)},
                                {"credential", credential ? Json(*credential) : Json(nullptr)}});
}

// ---- access requests
Reply list_requests(const Shared& s, R, const Account& a, AccountTools& t) {
    Json list = Json::array();
    // Requests are appended as they are made, so walking backwards puts the latest one first.
    for (auto it = t.requests.rbegin(); it != t.requests.rend(); ++it) list.push_back(s->request_json(*it, a));
    return data_reply(200, list);
}

Reply request_server(const Shared& s, R r, const Account& a, AccountTools& t) {
    auto b = body_object(r, kMaxJsonBody);
    // Without a body these are default iterators. They must not be compared with anything, which
    // is why the condition below tests !b first.
    auto name = b ? b->find("name") : Json::iterator();
    auto url = b ? b->find("url") : Json::iterator();
    auto personal = b ? b->find("personal_token_intended") : Json::iterator();
    if (!b || name == b->end() || !name->is_string() || url == b->end() || !url->is_string() ||
        personal == b->end() || !personal->is_boolean())
        return message(400, "A request needs name, url and personal_token_intended.");
    std::string n = name->get<std::string>(), u = url->get<std::string>();
    if (!std::regex_match(n, kNamePattern) || n.size() > 64)
        return message(400, "Server names use lower-case letters, digits and single hyphens.");
    auto address = parse_address(u);
    if (!address) return message(400, "The address must be an http or https URL.");
    // Compared by address and not by name, so a different name does not get a registered server in
    // twice. Servers that are turned off count too.
    for (const auto& srv : s->servers)
        if (address_key(srv.url) == address_key(u))
            return Reply::text(409, "That server is already registered as '" + srv.name + "'.");
    // Only a pending request blocks another one for the same address. Asking for the seeded
    // translation-memory address with a "/" added gives this 409, as address_key drops the slash.
    for (const auto& q : t.requests)
        if (q.status == "pending" && address_key(q.url) == address_key(u))
            return Reply::text(409, "You already asked for that server; an administrator will look at it.");
    // The address is stored as it was typed, while host comes from the parsed form and is in lower
    // case.
    AccessRequest q{.id = "req-" + random_hex(6),
                    .name = n,
                    .url = u,
                    .host = address->host,
                    .status = "pending",
                    .personal_token_intended = personal->get<bool>(),
                    .created_at = s->now()};
    t.requests.push_back(q);
    s->say("[demo] " + a.email + " asked to add the MCP server " + n + " (" + address->host + ")");
    return data_reply(201, s->request_json(q, a));
}

// ---- the box's own MCP endpoint
Reply mcp_endpoint(const Shared& s, R, const Account&, AccountTools&) {
    // A fixed description of the endpoint. It depends on no account, but it is reached through
    // signed_in and so still answers 401 without one.
    return json_reply(200, Json{{"protocol", "mcp"},
                                {"protocol_version", "2025-06-18"},
                                {"transport", "streamable-http"},
                                {"streaming", true},
                                {"methods", {"initialize", "ping", "tools/list", "tools/call"}}});
}

// Rows without true match a whole path, and those with true match what starts with it. The closing
// "/" keeps the two apart: a POST to "/v1/me/skills" creates a skill, while one below
// "/v1/me/skills/" attaches a file.
constexpr Route<ToolsDemo::State> kRoutes[] = {
    {"GET", "/v1/skills", signed_in<usable_skills>},
    {"GET", "/v1/skills/", signed_in<catalogue_skill>, true},
    {"GET", "/v1/me/skills", signed_in<list_own>},
    {"POST", "/v1/me/skills", signed_in<create_own>},
    {"GET", "/v1/me/skills/", signed_in<own_skill>, true},
    {"PATCH", "/v1/me/skills/", signed_in<change_own>, true},
    {"DELETE", "/v1/me/skills/", signed_in<delete_own>, true},
    {"POST", "/v1/me/skills/", signed_in<add_resource>, true},
    {"GET", "/v1/me/mcp/servers", signed_in<list_servers>},
    {"PUT", "/v1/me/mcp/servers/", signed_in<set_server>, true},
    {"POST", "/v1/me/mcp/servers/", signed_in<server_action>, true},
    {"GET", "/v1/me/mcp/requests", signed_in<list_requests>},
    {"POST", "/v1/me/mcp/requests", signed_in<request_server>},
    {"GET", "/v1/mcp", signed_in<mcp_endpoint>},
};

}  // namespace

// May be called for several servers; they then share one set of accounts and one lock.
void ToolsDemo::install(BoxDouble& box) { install_routes<State>(box, state_, kRoutes); }

}  // namespace orvik::devbox
