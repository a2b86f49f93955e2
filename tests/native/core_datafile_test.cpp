/*
 * Checks the datafile calls against real files: private modes, replacement through a temp name,
 * removal, and many writers aiming at one path. Each test makes its own root and a data folder
 * under it, then writes and reads back through the same module, with stat as an independent view
 * of the modes.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/datafile.hpp"

#include "../support/temp_dir.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {
// A data folder (made by ensure_dir) inside the test's own private folder.
fs::path fresh_dir(const orvik::testing::PrivateDir& root, const char* name) {
    fs::path d = root.file(name);
    EXPECT_TRUE(datafile::ensure_dir(d));
    return d;
}
}  // namespace

TEST(DataFile, WritesPrivateFileAtomically) {
    orvik::testing::PrivateDir root("orvik-core");
    auto dir = fresh_dir(root, "atomic");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A stale, world-readable temp file from an earlier crash must not leak its mode.
    { std::FILE* f = std::fopen((dir / "box.tmp").c_str(), "w"); std::fputs("old", f); std::fclose(f); }
    ::chmod((dir / "box.tmp").c_str(), 0644);

    ASSERT_TRUE(datafile::write_json_atomic(dir / "box.json", Json{{"b", 1}, {"a", nullptr}}));
    ASSERT_EQ(::stat((dir / "box.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "box.tmp"));
    // The outer value() unwraps the read itself, the inner one the optional text, which is empty
    // for an absent file.
    EXPECT_EQ(datafile::read_file(dir / "box.json").value().value(), R"({"b":1,"a":null})");

    EXPECT_TRUE(datafile::remove_file(dir / "box.json"));
    EXPECT_TRUE(datafile::remove_file(dir / "box.json"));  // already gone is success
    EXPECT_FALSE(datafile::read_file(dir / "box.json").value().has_value());
    fs::remove_all(dir);
}

TEST(DataFile, ConcurrentWritersNeverLeaveAMixedFile) {
    orvik::testing::PrivateDir root("orvik-core");
    auto dir = fresh_dir(root, "concurrent");
    const auto target = dir / "recents.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Letter and length are tied together per thread, so t = 2 writes 6096 times 'c' and a
            // mix of two bodies breaks the pairing.
            std::string body(4096 + t * 1000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(datafile::write_text_atomic(target, body));
        });
    }
    for (auto& th : threads) th.join();
    auto text = datafile::read_file(target).value().value();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.size(), 4096u + (text[0] - 'a') * 1000u);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    fs::remove_all(dir);
}
