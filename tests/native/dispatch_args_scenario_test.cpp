// Argument rules end to end: orvik-dispatch with real command bodies against the box double.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"

using auth_test::Dispatch;
using auth_test::read_text;
using auth_test::TempDir;
using orvik::Json;
using orvik::testing::BoxDouble;

// Two apps get the same call, one without the optional keys and one with them set to null.
// Separate data directories keep the second call from seeing what the first one stored.
TEST(DispatchArgs, OptionalNullBehavesAsMissing) {
    BoxDouble box;
    const Json base = {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"}};
    Json with_nulls = base;
    for (const char* key : {"publicHost", "name"}) with_nulls[key] = nullptr;

    TempDir missing_dir, null_dir;
    Dispatch missing(std::map<std::string, std::string>{{"ORVIK_DATA_DIR", missing_dir.path.string()}});
    Dispatch nulls(std::map<std::string, std::string>{{"ORVIK_DATA_DIR", null_dir.path.string()}});
    Json a = missing.call("box_manual_add", base);
    Json b = nulls.call("box_manual_add", with_nulls);
    ASSERT_TRUE(a.contains("resolve")) << a.dump();
    EXPECT_EQ(a["resolve"], b["resolve"]);
    // Comparing the stored files as text also catches a null that was written out as a key, which
    // equal replies alone would not show.
    EXPECT_EQ(read_text(missing_dir.file("box.json")), read_text(null_dir.file("box.json")));
}

// The rows mix values of the wrong type, numbers outside the port range (70000 is above 65535, -1
// below 0) and missing required keys. Only the start of the rejection is compared, so the detail
// after the colon may be reworded without touching this table.
TEST(DispatchArgs, WrongTypesAreRefusedBeforeTheBodyRuns) {
    BoxDouble box;
    TempDir dir;
    Dispatch d(std::map<std::string, std::string>{{"ORVIK_DATA_DIR", dir.path.string()}});
    struct Case {
        const char* cmd;
        Json args;
        std::string rejection_prefix;
    } cases[] = {
        {"box_manual_add", {{"host", 5}}, "invalid args `host` for command `box_manual_add`: "},
        {"box_manual_add", {{"host", "127.0.0.1"}, {"port", 70000}}, "invalid args `port` for command `box_manual_add`: "},
        {"box_reconnect", {{"host", "127.0.0.1"}, {"port", -1}}, "invalid args `port` for command `box_reconnect`: "},
        {"box_reconnect", {{"host", "127.0.0.1"}, {"port", 1.5}}, "invalid args `port` for command `box_reconnect`: "},
        {"box_reconnect", {{"host", "127.0.0.1"}, {"port", "80"}}, "invalid args `port` for command `box_reconnect`: "},
        {"box_reconnect", {{"host", "127.0.0.1"}}, "command box_reconnect missing required key port"},
        {"auth_identify", Json::object(), "command auth_identify missing required key email"},
    };
    for (const auto& c : cases) {
        Json line = d.call(c.cmd, c.args);
        ASSERT_TRUE(line.contains("reject") && line["reject"].is_string()) << c.cmd << " " << line.dump();
        EXPECT_TRUE(line["reject"].get<std::string>().starts_with(c.rejection_prefix)) << line.dump();
    }
    EXPECT_EQ(box.request_count(), 0u);
    // A successful box_manual_add leaves a box.json, as the test above reads, so its absence shows
    // that the refused calls stored nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.file("box.json")));
}
