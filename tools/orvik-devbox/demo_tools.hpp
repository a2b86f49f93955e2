#pragma once
// The demo box's skills and tool connections: a skill catalogue, each account's own skills with
// their attached files, MCP servers (one shared by the organisation, one that needs a personal
// token, one that asks for named values, one whose test fails with a clear reason, one turned
// off by the administrator), access requests to the administrator and the box's own MCP
// endpoint. Every route wants a signed-in account (the DemoBox's bearer tokens); each account
// has its own skills, values, switches and requests, seeded on first use.
//
// Personal tokens and values are kept in memory only and never printed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "box_double/box_double.hpp"

namespace orvik::devbox {

class ToolsDemo {
public:
    struct Account {
        std::string id;
        std::string email;
        std::string name;
    };
    struct Options {
        // The signed-in account of a request (its bearer token), or none.
        std::function<std::optional<Account>(const orvik::testing::RecordedRequest&)> account_of;
        std::function<std::int64_t()> now;            // Unix seconds; the system clock when empty
        std::function<void(const std::string&)> say;  // one console line; standard output when empty
    };

    explicit ToolsDemo(Options options);
    ~ToolsDemo();
    ToolsDemo(const ToolsDemo&) = delete;
    ToolsDemo& operator=(const ToolsDemo&) = delete;

    // Adds the routes to `box`; several servers may share one ToolsDemo.
    void install(orvik::testing::BoxDouble& box);

    struct State;  // what every server installed from it shares

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvik::devbox
