orvik_add_test(auth_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_unit_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/auth_scenario_test.cpp
  LIBS orvik_auth orvik_box_double)
