// orvik-manifest: prints the page's command file (web/shell/commands.gen.ts) from the
// dispatcher's command table, the record tables of the replies and the page's grant, so that
// the page's command names, argument keys, reply types and plug-in calls come from the one
// native list.
//   orvik-manifest > web/shell/commands.gen.ts
// A native test fails when the checked-in file differs from this output.
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "account_transport/records.hpp"
#include "app/config.hpp"
#include "auth/directory.hpp"
#include "auth/enrolment.hpp"
#include "auth/refresh.hpp"
#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "box_store/store.hpp"
#include "box_tls/cert.hpp"
#include "chat/records.hpp"
#include "box_connect/commands.hpp"
#include "chat/events.hpp"
#include "lib/dispatch.hpp"
#include "mcp_transport/records.hpp"
#include "mdns/discover.hpp"
#include "skills_transport/records.hpp"

namespace {

using orvik::ArgSpec;
using orvik::ArgType;
namespace records = orvik::records;

std::string ts_type(const ArgSpec& a) {
    switch (a.type) {
        case ArgType::Text: case ArgType::OptText: return "string";
        case ArgType::Port: case ArgType::OptPort: case ArgType::OptU32: case ArgType::OptU64:
        case ArgType::I64: case ArgType::OptI64:
            return "number";
        case ArgType::Bool: case ArgType::OptBool: return "boolean";
        case ArgType::TextList: case ArgType::OptTextList: return "string[]";
        case ArgType::TextMap: case ArgType::OptTextMap: return "Record<string, string>";
        case ArgType::Bytes: return "number[] | FileArg";
        case ArgType::Records: {
            std::string t = "{ ";
            for (auto f : a.fields) t += std::string(f) + ": string; ";
            return t + "}[]";
        }
        case ArgType::Json: return "unknown";
        case ArgType::Channel: return "ChannelArg";
    }
    return "never";
}

// The reply records: each table becomes one interface of the page, under the name given here
// (the names the command rows use). A record met inside another must be listed too.
class RecordTypes {
public:
    template <typename R>
    void add(std::string name) {
        names_[typeid(R)] = name;
        writers_.push_back([this, name] { return interface_of<R>(name); });
    }

    // A type of several records, as the native writer puts them together.
    void alias(std::string name, std::string type) {
        aliases_.push_back(name);
        writers_.push_back([name, type] { return "export type " + name + " = " + type + ";\n\n"; });
    }

    std::string interfaces() {
        std::string out;
        for (auto& w : writers_) out += w();
        return out;
    }

    bool has(const std::string& name) const {
        for (const auto& [_, n] : names_)
            if (n == name) return true;
        for (const auto& n : aliases_)
            if (n == name) return true;
        return false;
    }

    std::vector<std::string> missing;  // records met inside others but not listed

private:
    template <typename R>
    std::string name_of() {
        auto it = names_.find(typeid(R));
        if (it != names_.end()) return it->second;
        missing.push_back(std::string(record_table(records::Of<R>{}).expecting));
        return "never";
    }

    // The page's type of a member, as the record writer writes it (std::optional: a value or null).
    template <typename M>
    std::string member_type() {
        if constexpr (std::is_same_v<M, std::string>) return "string";
        else if constexpr (std::is_same_v<M, bool>) return "boolean";
        else if constexpr (std::is_arithmetic_v<M>) return "number";
        else if constexpr (std::is_same_v<M, orvik::Json>) return "unknown";
        else if constexpr (records::detail::is_optional<M>::value) return member_type<typename M::value_type>() + " | null";
        else if constexpr (records::detail::is_vector<M>::value) {
            std::string item = member_type<typename M::value_type>();
            return (item.find(' ') != std::string::npos ? "(" + item + ")" : item) + "[]";
        } else return name_of<M>();
    }

    // Required: present, `T`. Nullable: `T | null`, or left out (`?`) when the field omits a none.
    // Optional: the writer writes the member's value (its default when the box left it out).
    template <typename R, typename M>
    std::string field_line(const records::Field<R, M>& f) {
        std::string type = member_type<M>();
        bool absent = f.omit_none && records::detail::is_optional<M>::value;
        if (absent || f.need == records::Need::Required) {
            if constexpr (records::detail::is_optional<M>::value) type = member_type<typename M::value_type>();
        }
        return "  " + std::string(f.name) + (absent ? "?: " : ": ") + type + ";\n";
    }

    template <typename R>
    std::string interface_of(const std::string& name) {
        std::string out = "export interface " + name + " {\n";
        std::apply([&](const auto&... f) { ((out += field_line(f)), ...); }, record_table(records::Of<R>{}).fields);
        return out + "}\n\n";
    }

    std::map<std::type_index, std::string> names_;
    std::vector<std::string> aliases_;
    std::vector<std::function<std::string()>> writers_;
};

RecordTypes reply_records() {
    using namespace orvik;
    RecordTypes t;
    t.add<box::BoxSummary>("BoxSummary");
    t.add<box::RecentProbe>("RecentProbe");
    t.add<box::CertificateInfo>("CertificateInfo");
    t.add<box::BoxVersionView>("BoxVersionView");
    t.add<mdns::DiscoveredBox>("DiscoveredBox");
    t.add<auth::UserInfo>("UserInfo");
    t.add<auth::SessionGrant>("SessionGrant");
    t.add<auth::MfaRequired>("MfaRequired");
    // write_login_outcome: the record after its kind.
    t.alias("LoginOutcome", R"(({ kind: "session" } & SessionGrant) | ({ kind: "mfa_required" } & MfaRequired))");
    t.add<auth::IdentifyResult>("IdentifyResult");
    t.add<auth::Capabilities>("Capabilities");
    t.add<auth::EnrolmentPreview>("EnrolmentPreview");
    t.add<auth::AuthDebugSnapshot>("AuthDebugSnapshot");
    t.add<auth::directory::Ticket>("DirectoryTicket");
    t.add<auth::directory::Pending>("DirectoryPending");
    t.add<box::ThreadView>("ThreadView");
    t.add<box::ThreadPage>("ThreadPage");
    t.add<box::ThreadExport>("ThreadExport");
    t.add<box::SearchSourceView>("SearchSourceView");
    t.add<box::ToolActivityView>("ToolActivityView");
    t.add<box::MessageView>("MessageView");
    t.add<box::MessagePage>("MessagePage");
    t.add<box::ChatCapabilities>("ChatCapabilities");
    t.add<box::UploadDownload>("UploadDownload");
    t.add<skills::SkillResourceView>("SkillResourceView");
    t.add<skills::SkillSummaryView>("SkillSummaryView");
    t.add<skills::SkillDetailView>("SkillDetailView");
    t.add<skills::SkillOwnedView>("SkillOwnedView");
    t.add<mcp::McpUserVariable>("McpUserVariable");
    t.add<mcp::McpListedTool>("McpListedTool");
    t.add<mcp::McpServerView>("McpServerView");
    t.add<mcp::McpServerListView>("McpServerListView");
    t.add<mcp::McpTestResult>("McpTestResult");
    t.add<mcp::McpServerRequestView>("McpServerRequestView");
    t.add<mcp::McpInboundInfo>("McpInboundInfo");
    t.add<account::MeView>("MeView");
    t.add<account::UsageDaily>("UsageDaily");
    t.add<account::UsageModel>("UsageModel");
    t.add<account::UsageView>("UsageView");
    t.add<account::LeaderboardRow>("LeaderboardRow");
    t.add<account::LeaderboardView>("LeaderboardView");
    t.add<account::ApiKeyView>("ApiKeyView");
    t.add<account::CreatedApiKeyView>("CreatedApiKeyView");
    t.add<account::TotpEnrollment>("TotpEnrollment");
    t.add<account::TotpConfirmResult>("TotpConfirmResult");
    return t;
}

// A stream's events as one union: a member per kind, `type` first. An open kind's other
// members reach the page too, but it reads only the named ones, so they stay unnamed.
std::string event_union(const std::string& name, const std::vector<orvik::streams::EventKind>& kinds) {
    std::string out = "export type " + name + " =\n";
    for (const auto& k : kinds) {
        out += "  | { type: \"" + std::string(k.type) + "\"";
        for (const auto& f : k.fields)
            out += "; " + std::string(f.key) + (f.optional ? "?: " : ": ") + std::string(f.type);
        out += " }\n";
    }
    out.back() = ';';
    return out + "\n\n";
}

// The names a reply type names: identifiers other than the page's own words.
std::set<std::string> named_records(std::string_view reply) {
    static const std::set<std::string> kWords = {"string", "number", "boolean", "null", "unknown", "true", "false"};
    std::set<std::string> out;
    std::size_t i = 0;
    while (i < reply.size()) {
        if (reply[i] == '"') {  // a string literal
            i = reply.find('"', i + 1);
            i = i == std::string_view::npos ? reply.size() : i + 1;
        } else if (std::isalpha(static_cast<unsigned char>(reply[i])) || reply[i] == '_') {
            std::size_t j = i;
            while (j < reply.size() && (std::isalnum(static_cast<unsigned char>(reply[j])) || reply[j] == '_')) ++j;
            std::string word(reply.substr(i, j - i));
            // a key of an object type ("kind: …") is not a name
            std::size_t k = j;
            while (k < reply.size() && reply[k] == ' ') ++k;
            if (!kWords.count(word) && !(k < reply.size() && reply[k] == ':')) out.insert(word);
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

int main() {
    RecordTypes types = reply_records();
    std::string out;
    out += "// Generated by tools/orvik-manifest from the dispatcher's command table, the reply records'\n";
    out += "// tables and the page's grant.\n";
    out += "// Do not edit; regenerate with: build/tools/orvik-manifest > web/shell/commands.gen.ts\n\n";
    out += "/** A channel passed as `onEvent` (any `Channel` of the bridge). */\n";
    out += "export interface ChannelArg {\n  readonly id: number;\n  toJSON(): string;\n}\n\n";
    out += "/** A file sent beside the call as it is read (a `FileBytes` of the bridge). */\n";
    out += "export interface FileArg {\n  readonly blob: Blob;\n}\n\n";
    out += "/** The argument object of each command: camelCase keys; optional ones may be left out or null. */\n";
    out += "export interface CommandArgs {\n";
    for (const auto& c : orvik::command_infos()) {
        out += "  " + std::string(c.name) + ": ";
        if (c.args.empty()) {
            out += "Record<string, never>;\n";
            continue;
        }
        out += "{\n";
        for (const auto& a : c.args) {
            bool opt = orvik::is_optional(a.type);
            out += "    " + std::string(a.key) + (opt ? "?: " : ": ") + ts_type(a) + (opt ? " | null" : "") + ";\n";
        }
        out += "  };\n";
    }
    out += "}\n\n";
    out += "export type CommandName = keyof CommandArgs;\n\n";

    out += "// The reply records, as the commands write them (snake_case fields as the box sends them).\n\n";
    out += types.interfaces();
    out += "/** What each command answers. `unknown`: the box's JSON, passed on as it came. */\n";
    out += "export interface CommandReplies {\n";
    int errors = 0;
    for (const auto& c : orvik::command_infos()) {
        out += "  " + std::string(c.name) + ": " + std::string(c.reply) + ";\n";
        for (const auto& name : named_records(c.reply)) {
            if (types.has(name)) continue;
            std::fprintf(stderr, "orvik-manifest: %s answers %s, which is not a listed reply record\n",
                         std::string(c.name).c_str(), name.c_str());
            ++errors;
        }
    }
    out += "}\n\n";
    for (const auto& m : types.missing) {
        std::fprintf(stderr, "orvik-manifest: %s is met inside a reply record but not listed\n", m.c_str());
        ++errors;
    }
    if (errors) return 1;

    out += "/** What a chat stream's channel receives: the box's named events with the members the page reads, done, error. */\n";
    out += event_union("ChatStreamEvent", orvik::streams::chat_stream_events());
    out += "/** What an incognito stream's channel receives. */\n";
    out += event_union("IncognitoStreamEvent", orvik::streams::completion_stream_events());
    out += "/** What a playground stream's channel receives. */\n";
    out += event_union("PlaygroundStreamEvent", orvik::streams::completion_stream_events());

    out += "/** The shell and plug-in commands the page's window is granted (a release build). */\n";
    out += "export const grantedPluginCommands: readonly string[] = [\n";
    const auto grant = orvik::app::page_grant();
    for (const auto& g : grant.commands) {  // sorted
        if (g.starts_with("plugin:test|")) continue;  // test builds only
        out += "  \"" + g + "\",\n";
    }
    out += "];\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
