# Chat: line rules, chunks, media types, saving, the stream worker; the chat commands end to end.
orvik_add_test(chat_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_unit_test.cpp
  LIBS orvik_chat orvik_box_double)
orvik_add_test(chat_scenario_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_scenario_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_stream_scenario_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_uploads_scenario_test.cpp
  LIBS orvik_core orvik_box_double)
orvik_add_test(chat_demo_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_demo_test.cpp
  LIBS orvik_core orvik_demo_box orvik_box_double)
