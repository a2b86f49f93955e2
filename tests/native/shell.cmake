# The shell without a display: asset table, invoke key, grant, deliveries, the bridge on a
# fake window, the plug-ins on the headless platform, and the configuration.
if(TARGET orvik_app)
  orvik_add_test(shell_unit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_parts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_bridge_test.cpp
    LIBS orvik_shell orvik_shell_assets_embedded orvik_app orvik_platform_headless)
endif()
if(TARGET orvik_platform_linux)
  orvik_add_test(shell_hotkey_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_hotkey_test.cpp
    LIBS orvik_platform_linux)
endif()
if(TARGET orvik_platform_linux)
  orvik_add_test(platform_reply_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_reply_test.cpp
    LIBS orvik_platform_linux)
endif()
if(TARGET orvik_platform_linux)
  orvik_add_test(platform_reveal_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_reveal_test.cpp
    LIBS orvik_platform_linux)
  target_include_directories(platform_reveal_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endif()
if(TARGET orvik_platform_linux AND TARGET orvik_app)
  orvik_add_test(platform_menu_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_menu_test.cpp
    LIBS orvik_platform_linux orvik_app orvik_shell)
endif()
