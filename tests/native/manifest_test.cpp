// The command table as the one list of commands: bodies bound where they are built, every
// body reading exactly the keys its row declares, and the page's command file generated
// from the table.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "platform/headless/headless.hpp"
#include "sample_args.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// The commands whose bodies are built. A command joins this list when its body lands.
const std::set<std::string_view> kBuilt = {
    "register_global_hotkey",
    "box_manual_add", "box_reconnect", "box_clear", "box_current", "box_recents", "box_forget_recent",
    "box_fetch_cert", "box_enrol", "mdns_browse", "box_probe_recents", "box_meta_version",
    "auth_identify", "auth_password_login", "auth_request_otp", "auth_verify_otp", "auth_totp_verify",
    "auth_logout", "auth_logout_all", "auth_change_password", "auth_capabilities", "auth_refresh",
    "auth_ensure_fresh", "auth_current", "auth_is_locked", "auth_debug_snapshot",
    "auth_directory_start", "auth_directory_poll", "auth_enrolment_peek", "auth_enrolment_complete",
    "auth_biometric_unlock",
    "skills_list", "skills_get", "skills_list_own", "skills_get_own", "skills_create_own", "skills_update_own",
    "skills_delete_own", "skills_upload_own_resource", "skills_delete_own_resource",
    "mcp_list_own_servers", "mcp_set_enabled", "mcp_set_my_token", "mcp_test_own_server", "mcp_create_request",
    "mcp_list_requests", "mcp_inbound_info", "mcp_endpoint_url",
    "mcp_pending_tokens_read", "mcp_pending_tokens_write",
    "account_get_me", "account_get_usage", "account_get_leaderboard", "account_list_api_keys",
    "account_create_api_key", "account_revoke_api_key", "totp_enroll", "totp_confirm", "copy_api_key_30s",
    "playground_stream_start",
    "chat_capabilities", "chat_completions", "chat_create_thread", "chat_delete_thread", "chat_export_thread",
    "chat_generate_title", "chat_get_thread", "chat_list_messages", "chat_list_models", "chat_list_threads",
    "chat_me", "chat_rewind", "chat_stream_start", "chat_stream_stop", "chat_update_thread",
    "chat_uploads_create", "chat_uploads_delete", "chat_uploads_delete_permanent", "chat_uploads_download",
    "chat_uploads_list", "chat_uploads_preview", "chat_uploads_save", "incognito_stream_start", "reveal_path",
};

struct NullChannel final : Channel {
    bool send(const Json&) override { return true; }
};

// The app's dispatcher with every body bound, over an empty data folder.
struct App {
    fs::path dir;
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    std::unique_ptr<Dispatcher> d;
    App() {
        dir = fs::temp_directory_path() / ("orvik-manifest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("ORVIK_DATA_DIR", dir.c_str(), 1);
        install_app_state(state);
        d = std::make_unique<Dispatcher>(Context{state, platform});
        register_all_commands(*d);
    }
    ~App() { fs::remove_all(dir); }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Manifest, TheTableIsWellFormed) {
    std::set<std::string_view> names;
    for (const auto& c : command_infos()) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 7u) << c.name;
        EXPECT_LE(c.name.size(), 29u) << c.name;
        EXPECT_EQ(c.failed_job == FailedJob::None, c.kind == CommandKind::Sync) << c.name;
        EXPECT_FALSE(c.reply.empty()) << c.name << " names no reply";
        std::set<std::string_view> keys;
        for (const auto& a : c.args) {
            EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
            // camelCase: a lower-case start, letters and digits only
            EXPECT_TRUE(!a.key.empty() && std::islower(static_cast<unsigned char>(a.key[0]))) << a.key;
            for (char ch : a.key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << c.name << " " << a.key;
            EXPECT_EQ(a.type == ArgType::Channel, a.key == "onEvent") << c.name << " " << a.key;
            EXPECT_EQ(a.type == ArgType::Records, !a.fields.empty()) << c.name << " " << a.key;
        }
    }
    for (auto name : kBuilt) EXPECT_TRUE(names.count(name)) << name;
}

TEST(Manifest, ExactlyTheBuiltCommandsHaveBodies) {
    App app;
    for (const auto& c : command_infos())
        EXPECT_EQ(app.d->bound(c.name), kBuilt.count(c.name) == 1)
            << c.name << (kBuilt.count(c.name) ? " has no body" : " has a body: add it to kBuilt");
}

TEST(Manifest, EveryBodyReadsExactlyTheKeysItsRowDeclares) {
    App app;
    for (const auto& c : command_infos()) {
        if (!app.d->bound(c.name)) continue;
        const Json object = orvik::testing::sample_args(c.name);
        ChannelPtr channel = orvik::testing::takes_channel(c.name) ? std::make_shared<NullChannel>() : nullptr;
        Args args(c.name, object, channel, c.args);
        auto body = app.d->prepare(c.name, args);
        ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error();
        std::string unread;
        for (auto k : args.unread()) unread += std::string(k) + " ";
        EXPECT_EQ(unread, "") << c.name << " declares keys its body never reads";
    }
}

#ifdef ORVIK_MANIFEST_BIN
TEST(Manifest, ThePagesCommandFileIsGeneratedFromTheTable) {
    const fs::path checked_in = fs::path(ORVIK_SOURCE_DIR) / "web/shell/commands.gen.ts";
    std::string generated;
    std::FILE* p = ::popen(ORVIK_MANIFEST_BIN, "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) generated.append(buf.data(), n);
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(read_file(checked_in), generated)
        << "web/shell/commands.gen.ts is stale; regenerate it: " << ORVIK_MANIFEST_BIN << " > " << checked_in;
}
#endif
