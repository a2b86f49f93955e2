# The command manifest on both sides, and the blocking pool behind the dispatcher.
orvik_add_test(pool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp
  LIBS orvik_shell_core)
