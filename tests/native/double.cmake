# The box double's own tests.
orvik_add_test(double_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/double_http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/double_tls_test.cpp
  LIBS orvik_box_double PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
