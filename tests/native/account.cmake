# The account and developer console.
orvik_add_test(account_clipboard_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_clipboard_test.cpp
  LIBS orvik_account_transport orvik_platform_headless)
# The clipboard on a real X display: a private Xvfb and xclip (scripts/install-deps).
if(TARGET orvik_platform_linux)
  find_program(ORVIK_XCLIP xclip)
  if(NOT ORVIK_XCLIP)
    set(ORVIK_XCLIP /usr/bin/xclip)
  endif()
  orvik_add_test(account_clipboard_x11_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_clipboard_x11_test.cpp
    LIBS orvik_account_transport orvik_platform_linux)
  target_compile_definitions(account_clipboard_x11_tests PRIVATE ORVIK_XCLIP="${ORVIK_XCLIP}")
endif()
orvik_add_test(account_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_scenario_test.cpp
  LIBS orvik_core orvik_box_double)
orvik_add_test(playground_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playground_scenario_test.cpp
  LIBS orvik_core orvik_box_double)
if(TARGET orvik_shell)
  orvik_add_test(playground_channels_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/playground_channels_test.cpp
    LIBS orvik_account_transport orvik_shell orvik_platform_headless orvik_box_double)
endif()
