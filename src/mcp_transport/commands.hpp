#pragma once
// The MCP commands: the servers offered to the user, their personal values and tests, access
// requests, the box's own endpoint, and the pending personal tokens of the secret store.
namespace orvik {
class Dispatcher;
void register_mcp_commands(Dispatcher& d);
}  // namespace orvik
