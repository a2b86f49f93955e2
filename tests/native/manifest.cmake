# The command manifest on both sides, and the blocking pool behind the dispatcher.
orvik_add_test(pool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp
  LIBS orvik_runtime)
orvik_add_test(manifest_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  LIBS orvik_commands orvik_platform_headless)
if(TARGET orvik-manifest)
  target_compile_definitions(manifest_tests PRIVATE ORVIK_MANIFEST_BIN="$<TARGET_FILE:orvik-manifest>")
  add_dependencies(manifest_tests orvik-manifest)
endif()
orvik_add_test(manifest_replies_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_replies_test.cpp
  LIBS orvik_core orvik_box_double)
# The benchmark's interleaving and medians (the benchmark itself runs by hand: bench/run.sh).
find_program(ORVIK_NODE node)
if(ORVIK_NODE)
  add_test(NAME bench_stats COMMAND ${ORVIK_NODE} --test ${CMAKE_SOURCE_DIR}/bench/stats.test.mjs)
endif()
