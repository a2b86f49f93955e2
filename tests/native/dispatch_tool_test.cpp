// orvik-dispatch end to end: the shell's own answers through the real binary.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

#include "../support/temp_dir.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {
// Feeds the lines to the real binary on standard input and parses each output line as one JSON
// reply. The private directory holds both the input and the tool's data, so runs share no stored
// state.
std::vector<Json> run_tool(const std::vector<std::string>& lines) {
    orvik::testing::PrivateDir root("orvik-dispatch-test");
    const fs::path& dir = root.path();
    {
        // The inner block closes the file, which flushes it before the tool starts reading.
        std::ofstream in(dir / "in.jsonl");
        for (const auto& l : lines) in << l << "\n";
    }
    std::string cmd = "ORVIK_DATA_DIR=" + (dir / "data").string() + " " + ORVIK_DISPATCH_BIN + " < " +
                      (dir / "in.jsonl").string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::vector<Json> out;
    // Each fgets result is parsed as a whole document, so a reply line has to fit in this buffer.
    char buf[65536];
    while (p && std::fgets(buf, sizeof buf, p)) out.push_back(Json::parse(buf));
    // A tool that could not be started counts as -1 and fails here, as does a non-zero exit
    // status.
    EXPECT_EQ(p ? ::pclose(p) : -1, 0);
    return out;
}
}  // namespace

TEST(DispatchTool, ShellAnswers) {
    auto out = run_tool({
        R"({"id":1,"cmd":"chat_ME","args":{}})",
        R"({"id":2,"cmd":"box_current ","args":{}})",
        R"({"id":3,"cmd":"register_global_hotkey","args":{}})",
        R"({"id":4,"cmd":"register_global_hotkey","args":{}})",
    });
    ASSERT_EQ(out.size(), 4u);
    std::map<int, Json> by_id;
    // Replies are looked up by id because they need not arrive in the order of the calls.
    for (auto& l : out) by_id[l["id"].get<int>()] = l;
    EXPECT_EQ(by_id[1]["reject"], "Command chat_ME not found");
    EXPECT_EQ(by_id[2]["reject"], "Command box_current  not found");
    // The first registration succeeds, the second reports the service's error as plain text.
    EXPECT_TRUE(by_id[3].contains("resolve"));
    EXPECT_TRUE(by_id[4]["reject"].is_string());
}

// A nesting depth of 100000 would exhaust the stack of a parser that recurses without a limit.
// Arrays and objects are tried separately, and the third call shows that the tool still answers
// after refusing both.
TEST(DispatchTool, DeeplyNestedCallLinesAnswerAnError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_object;
    for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
    deep_object += "1" + std::string(100000, '}');
    auto out = run_tool({
        R"({"id":1,"cmd":"box_current","args":{"x":)" + deep + "}}",
        R"({"id":2,"cmd":"box_current","args":)" + deep_object + "}",
        R"({"id":3,"cmd":"box_current","args":{}})",
    });
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(out[i]["reject"].is_string()) << out[i];
        EXPECT_TRUE(out[i]["reject"].get<std::string>().starts_with("invalid call: ")) << out[i];
    }
    EXPECT_EQ(out[2]["id"], 3);
    EXPECT_TRUE(out[2].contains("resolve"));
}
