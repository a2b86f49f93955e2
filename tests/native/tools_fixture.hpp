#pragma once
// The skills and MCP commands end to end: orvik-dispatch, signed in as "A1", against the box
// double (the chat scenarios' fixture), and the check of what reached the box.
#include <string>
#include <vector>

#include "chat_fixture.hpp"

namespace tools_test {

using namespace chat_test;
using ToolsScenario = ChatScenario;

struct Sent {
    std::string method, target, body;
};

// Every request the box got, in order: method, target, body bytes, the bearer header, and the
// JSON content type on a JSON body.
inline void expect_sent(const BoxDouble& box, const std::vector<Sent>& want) {
    auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reqs[i].method, want[i].method) << i;
        EXPECT_EQ(reqs[i].target, want[i].target) << i;
        EXPECT_EQ(reqs[i].body, want[i].body) << i;
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer A1") << i;
        if (!want[i].body.empty() && want[i].body[0] == '{') {
            EXPECT_EQ(reqs[i].header("Content-Type"), "application/json") << i;
        } else {
            EXPECT_EQ(reqs[i].header_count("Content-Type"), 0u) << i;
        }
    }
}

// A single reply in its envelope, with a member beside `data` that is skipped.
inline std::string wrap(const std::string& record) { return R"({"data":)" + record + R"(,"meta":{"page":1}})"; }

}  // namespace tools_test
