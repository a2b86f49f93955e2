# Shell parts that need no display: asset table, invoke key, grant, deliveries, configuration.
if(TARGET orvik_shell_parts)
  orvik_add_test(shell_unit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_parts_test.cpp
    LIBS orvik_shell_parts orvik_shell_assets_embedded orvik_app_config)
endif()
if(TARGET orvik_platform_linux)
  orvik_add_test(shell_hotkey_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_hotkey_test.cpp
    LIBS orvik_platform_linux)
endif()
