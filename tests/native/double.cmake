# The box double's own tests, and orvik-devbox driven as a process.
orvik_add_test(double_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/double_http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/double_tls_test.cpp
  LIBS orvik_box_double PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)

orvik_add_test(devbox_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/double_devbox_test.cpp
  LIBS PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(devbox_tests PRIVATE ORVIK_DEVBOX_BIN="$<TARGET_FILE:orvik-devbox>")
add_dependencies(devbox_tests orvik-devbox)

orvik_add_test(demo_box_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/double_demo_test.cpp ${CMAKE_CURRENT_LIST_DIR}/double_demo_console_test.cpp
  LIBS orvik_demo_box orvik_core PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
