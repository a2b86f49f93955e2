# The layer rule over the #include lines, against tests/native/layers.txt.
orvik_add_test(layer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layers_test.cpp
  LIBS)
target_include_directories(layer_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
