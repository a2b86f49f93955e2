orvik_add_test(auth_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_unit_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/auth_scenario_test.cpp
  LIBS orvik_auth orvik_box_double)
orvik_add_test(auth_signin_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_signin_test.cpp
  LIBS orvik_auth orvik_box_double orvik_platform_headless)
if(ORVIK_TEST_BUILD)
  target_compile_definitions(auth_signin_tests PRIVATE ORVIK_TEST_BUILD=1)
endif()
