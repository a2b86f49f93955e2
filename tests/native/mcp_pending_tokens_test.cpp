// The pending personal tokens in the Secret Service: the two commands through orvik-dispatch
// against a private keyring, found by secret-tool, and nowhere else on disk. The binary runs
// itself again inside tests/support/with-keyring.sh (its own D-Bus session and keyring).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "platform/secret/secret_store.hpp"

using auth_test::Dispatch;
using auth_test::error_json;
using auth_test::read_text;
using auth_test::TempDir;
using orvik::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEntry = "orvik.mcp.pending-personal-tokens";
const std::string kToken = "tok-4f1b9c2e-personal";
const std::string kStore = R"({"https://mcp.example.com/mcp":{"token":")" + kToken +
                           R"(","extra_headers":{"X-Team":"blue-7"}}})";

// Standard output of a shell command, and its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"", -1};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Every regular file under `dir` whose bytes contain `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && read_text(e.path()).find(needle) != std::string::npos) found.push_back(e.path());
    return found;
}

Json resolved(const Json& line) { return line.contains("resolve") ? line["resolve"] : Json("<no resolve>"); }
Json rejected(const Json& line) { return line.contains("reject") ? line["reject"] : Json("<no reject>"); }

struct PendingTokens : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(std::getenv("ORVIK_TEST_KEYRING_DIR")) << "not inside with-keyring.sh";
        // Each test starts without the entry.
        run(std::string("secret-tool clear name ") + kEntry);
    }
};

}  // namespace

TEST_F(PendingTokens, RoundTripThroughTheCommandsAndOnlyInTheKeyring) {
    TempDir data;
    {
        Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}});
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_read")), Json(nullptr));
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_write", {{"value", kStore}})), Json(nullptr));
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_read")), Json(kStore));
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(d.stderr_text().find(kToken), std::string::npos) << d.stderr_text();
    }
    // Another run (a restart) finds it; a second write replaces it.
    {
        Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}});
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_read")), Json(kStore));
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_write", {{"value", "{}"}})), Json(nullptr));
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_read")), Json("{}"));
        EXPECT_EQ(resolved(d.call("mcp_pending_tokens_write", {{"value", kStore}})), Json(nullptr));
    }

    // The system's own tool finds the one entry in the persistent login collection.
    auto [found, rc] = run(std::string("secret-tool lookup name ") + kEntry);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(found, kStore);
    auto [listing, rc2] = run(std::string("secret-tool search --all name ") + kEntry + " 2>&1");
    EXPECT_EQ(rc2, 0);
    EXPECT_NE(listing.find("schema = viz.uvidaruda.didezev.Secret"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret = ", listing.find("secret = ") + 1), std::string::npos) << "one entry only";
    // It lives in the login collection (kept on disk, unlocked with the session), not in memory only.
    auto [items, rc3] = run(
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
        "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items");
    EXPECT_EQ(rc3, 0);
    EXPECT_NE(items.find("/org/freedesktop/secrets/collection/login/"), std::string::npos) << items;

    // No copy of the token in the data folder, nor in clear in the keyring's own files.
    EXPECT_TRUE(files_holding(data.path, kToken).empty());
    EXPECT_TRUE(files_holding(std::getenv("ORVIK_TEST_KEYRING_DIR"), kToken).empty());
}

TEST_F(PendingTokens, WhatTheStoreRefuses) {
    TempDir data;
    Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}});
    EXPECT_EQ(rejected(d.call("mcp_pending_tokens_write")),
              Json("command mcp_pending_tokens_write missing required key value"));
    EXPECT_EQ(rejected(d.call("mcp_pending_tokens_write", {{"value", nullptr}})),
              Json("invalid args `value` for command `mcp_pending_tokens_write`: invalid type: null, expected a string"));
    EXPECT_EQ(rejected(d.call("mcp_pending_tokens_write", {{"value", std::string(1 << 20, 'x') + "x"}})),
              error_json("bad_request", "The pending tokens are larger than 1 MiB."));
    EXPECT_EQ(rejected(d.call("mcp_pending_tokens_write", {{"value", std::string("{\"a\":\"b\0c\"}", 11)}})),
              error_json("bad_request", "The pending tokens contain a NUL character."));
    // None of them reached the store; the largest allowed text does (read back in-process: the
    // answer line is longer than the fixture reads).
    EXPECT_EQ(resolved(d.call("mcp_pending_tokens_read")), Json(nullptr));
    EXPECT_EQ(resolved(d.call("mcp_pending_tokens_write", {{"value", std::string(1 << 20, 'y')}})), Json(nullptr));
    auto stored = orvik::platform::secret::read(kEntry);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->size(), std::size_t{1} << 20);
    EXPECT_EQ((*stored)->find_first_not_of('y'), std::string::npos);
}

// Without a Secret Service both commands fail, saying that no keyring runs and what that means
// for the secret; nothing falls back to a file. Both ways of having none: no session bus at all,
// and a session bus on which nothing provides the service.
TEST_F(PendingTokens, NoSecretServiceNoFallback) {
    const Json no_keyring = {
        {"code", "internal_error"},
        {"message",
         "No keyring is running on this computer (such as GNOME Keyring), so the secret cannot be kept here until the "
         "server is approved. Start a keyring and ask again, or ask without the secret and enter it once the server "
         "is approved."}};
    // A bus of its own, without the service files of the system (so nothing can start a keyring).
    TempDir bus_dir;
    const fs::path config = bus_dir.path / "session.conf";
    {
        std::FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_TRUE(f);
        std::fprintf(f,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     bus_dir.path.c_str());
        std::fclose(f);
    }
    auto [bus_pid, started] = run("dbus-daemon --config-file=" + config.string() + " --fork --print-pid");
    ASSERT_EQ(started, 0) << "dbus-daemon did not start";
    const std::string empty_bus = "unix:path=" + (bus_dir.path / "bus").string();

    for (const std::string& address : {std::string("unix:path=/nonexistent"), empty_bus}) {
        TempDir data;
        Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
        EXPECT_EQ(rejected(d.call("mcp_pending_tokens_write", {{"value", kStore}})), no_keyring) << address;
        EXPECT_EQ(rejected(d.call("mcp_pending_tokens_read")), no_keyring) << address;
        EXPECT_EQ(d.finish(), 0);
        EXPECT_TRUE(files_holding(data.path, kToken).empty());
        EXPECT_EQ(d.stderr_text().find(kToken), std::string::npos);
    }
    ::kill(std::stoi(bus_pid), SIGTERM);
    // The keyring of the session did not get it either.
    EXPECT_NE(run(std::string("secret-tool lookup name ") + kEntry).second, 0);
}

// The platform layer on its own: absent, stored, replaced, removed.
TEST_F(PendingTokens, SecretStoreLayer) {
    namespace secret = orvik::platform::secret;
    const std::string name = "orvik.test.secret-store";
    ASSERT_TRUE(secret::remove(name));
    auto value = [&] {
        auto v = secret::read(name);
        EXPECT_TRUE(v) << v.error();
        return v ? *v : std::optional<std::string>("<error>");
    };
    EXPECT_EQ(value(), std::nullopt);
    ASSERT_TRUE(secret::write(name, "test", "first"));
    EXPECT_EQ(value(), "first");
    ASSERT_TRUE(secret::write(name, "test", "second ünïcode"));
    EXPECT_EQ(value(), "second ünïcode");
    EXPECT_FALSE(secret::write(name, "test", std::string("a\0b", 3)));
    EXPECT_EQ(value(), "second ünïcode");
    ASSERT_TRUE(secret::remove(name));
    EXPECT_EQ(value(), std::nullopt);
    EXPECT_TRUE(secret::remove(name));  // nothing there: still removed
}

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing && !std::getenv("ORVIK_TEST_KEYRING_DIR")) {
        std::vector<char*> args{const_cast<char*>(ORVIK_WITH_KEYRING)};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(ORVIK_WITH_KEYRING, args.data());
        std::perror("with-keyring.sh");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
