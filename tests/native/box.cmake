# Box connection: records and files, base URL, HTTP helper, certificate capture, commands.
orvik_add_test(box_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/box_store_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/box_http_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/box_tls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/box_reply_limits_test.cpp
  LIBS orvik_box_connect orvik_box_double)
orvik_add_test(box_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/box_scenario_test.cpp
  LIBS orvik_box_transport orvik_box_double)
