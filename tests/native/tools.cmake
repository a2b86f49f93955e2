# Skills and MCP connections: the commands end to end against the box double, and the demo box.
orvik_add_test(tools_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skills_scenario_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mcp_scenario_test.cpp
  LIBS orvik_core orvik_box_double)
orvik_add_test(tools_demo_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_demo_test.cpp
  LIBS orvik_core orvik_demo_box orvik_box_double OpenSSL::Crypto)
