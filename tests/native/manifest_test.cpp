// The command table as the one list of commands: every row's body bound where it is built, every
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

// Accepts each message and drops it, answering true, so a body that takes a channel can be
// prepared with nobody listening.
struct NullChannel final : Channel {
    bool send(const Json&) override { return true; }
};

// The app's dispatcher with every body bound, over an empty data folder.
struct App {
    fs::path dir;
    runtime::StateRegistry state;
    platform::HeadlessServices platform;
    // Declared last, so it is destroyed before the state and platform it is built over.
    std::unique_ptr<Dispatcher> d;
    App() {
        // The process id keeps test processes running at the same time apart. Two App objects in
        // one process would share the folder, and the first destroyed would empty it for the
        // other.
        dir = fs::temp_directory_path() / ("orvik-manifest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("ORVIK_DATA_DIR", dir.c_str(), 1);
        install_app_state(state);
        d = std::make_unique<Dispatcher>(Context{state, platform});
        register_all_commands(*d);
    }
    // Runs before the members are destroyed, so the folder goes while the dispatcher and state
    // still exist.
    ~App() { fs::remove_all(dir); }
};

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, not an error.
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
        // Comparing two booleans checks both directions: a Sync row has FailedJob::None, and a row
        // of another kind must have something else.
        EXPECT_EQ(c.failed_job == FailedJob::None, c.kind == CommandKind::Sync) << c.name;
        EXPECT_FALSE(c.reply.empty()) << c.name << " names no reply";
        std::set<std::string_view> keys;
        for (const auto& a : c.args) {
            EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
            // camelCase: a lower-case start, letters and digits only
            EXPECT_TRUE(!a.key.empty() && std::islower(static_cast<unsigned char>(a.key[0]))) << a.key;
            for (char ch : a.key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << c.name << " " << a.key;
            // Holds both ways: a Channel argument is named onEvent, and no other type may use that
            // name.
            EXPECT_EQ(a.type == ArgType::Channel, a.key == "onEvent") << c.name << " " << a.key;
            EXPECT_EQ(a.type == ArgType::Records, !a.fields.empty()) << c.name << " " << a.key;
        }
    }
}

// The table is the one list: every name in it has its body.
TEST(Manifest, EveryCommandOfTheTableHasABody) {
    App app;
    for (const auto& c : command_infos()) EXPECT_TRUE(app.d->bound(c.name)) << c.name << " has no body";
}

TEST(Manifest, EveryBodyReadsExactlyTheKeysItsRowDeclares) {
    App app;
    for (const auto& c : command_infos()) {
        // A missing body is already reported by the test above.
        if (!app.d->bound(c.name)) continue;
        const Json object = orvik::testing::sample_args(c.name);
        ChannelPtr channel = orvik::testing::takes_channel(c.name) ? std::make_shared<NullChannel>() : nullptr;
        Args args(c.name, object, channel, c.args);
        // The returned body is never run here, so only keys read during prepare count as read.
        auto body = app.d->prepare(c.name, args);
        ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error();
        std::string unread;
        // Gathers the leftovers into one string, so a single failure names them all.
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
    // Checked before the comparison, so a generator that fails is not mistaken for a stale file.
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(read_file(checked_in), generated)
        << "web/shell/commands.gen.ts is stale; regenerate it: " << ORVIK_MANIFEST_BIN << " > " << checked_in;
}
#endif
