# Charsets: the decoders against the indexes their tables are generated from, and the tables
# being what the generator writes from them (both read web/node_modules).
orvik_add_test(charset_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/charset_test.cpp
  LIBS orvik_box_media)
find_program(ORVIK_NODE node)
if(ORVIK_NODE)
  add_test(NAME charset_tables.regenerated
    COMMAND ${ORVIK_NODE} ${PROJECT_SOURCE_DIR}/tools/charset-tables/generate.mjs --check)
else()
  message(WARNING "node is not on the PATH: charset_tables.regenerated fails until it is")
  add_test(NAME charset_tables.regenerated COMMAND ${CMAKE_COMMAND} -E false)
endif()
