orvik_add_test(core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_record_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_datafile_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_url_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_net_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_byte_stream_test.cpp
  LIBS orvik_core)
orvik_add_test(dispatch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dispatch_tool_test.cpp
  LIBS orvik_lib orvik_platform_headless)
orvik_add_test(dispatch_args_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_args_scenario_test.cpp
  LIBS orvik_core orvik_box_double)
