# MCP connections: the pending personal tokens in a private Secret Service (the test binary runs
# itself inside tests/support/with-keyring.sh: its own D-Bus session and GNOME Keyring).
orvik_add_test(mcp_pending_tokens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_pending_tokens_test.cpp
  LIBS orvik_platform_secret)
target_compile_definitions(mcp_pending_tokens_tests PRIVATE
  ORVIK_WITH_KEYRING="${CMAKE_CURRENT_LIST_DIR}/../support/with-keyring.sh")
