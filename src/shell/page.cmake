# The page's build output compressed into one sorted table of string literals, compiled in.
set(ORVIK_WEB_DIST "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH "The page's build output, embedded into the app")
if(ORVIK_DEV_SERVER AND NOT EXISTS "${ORVIK_WEB_DIST}/index.html")
  # The page comes from the development server: embed an empty table.
  set(ORVIK_WEB_DIST "${CMAKE_CURRENT_BINARY_DIR}/no-dist")
  file(MAKE_DIRECTORY "${ORVIK_WEB_DIST}")
  file(WRITE "${ORVIK_WEB_DIST}/index.html" "")
elseif(NOT EXISTS "${ORVIK_WEB_DIST}/index.html")
  message(FATAL_ERROR "${ORVIK_WEB_DIST}/index.html not found: build the page first:\n"
                      "  npm --prefix ${CMAKE_SOURCE_DIR}/web ci && npm --prefix ${CMAKE_SOURCE_DIR}/web run build\n"
                      "(or configure with -DORVIK_BUILD_APP=OFF to build without the app)")
endif()

# Build tool: compresses the page's files into the table.
add_executable(orvik-assetgen ${CMAKE_CURRENT_LIST_DIR}/assetgen.cpp)
target_link_libraries(orvik-assetgen PRIVATE PkgConfig::ORVIK_BROTLI)

# Re-globbed on every build, so added or removed files re-generate the table.
file(GLOB_RECURSE ORVIK_WEB_FILES CONFIGURE_DEPENDS "${ORVIK_WEB_DIST}/*")
set(ORVIK_ASSET_TABLE ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
# The test pages (the kit and Markdown galleries, the end-to-end page) are chunks of their own in
# assets/test (see web/vite.config.ts): only a test build embeds them.
set(ORVIK_LEFT_OUT assets/test)
if(ORVIK_TEST_BUILD)
  set(ORVIK_LEFT_OUT "")
endif()
add_custom_command(
  OUTPUT ${ORVIK_ASSET_TABLE}
  COMMAND orvik-assetgen ${ORVIK_WEB_DIST} ${ORVIK_ASSET_TABLE} ${ORVIK_LEFT_OUT}
  DEPENDS orvik-assetgen ${ORVIK_WEB_FILES}
  COMMENT "Compressing the page into the asset table"
  VERBATIM)
add_library(orvik_shell_assets_embedded STATIC ${ORVIK_ASSET_TABLE})
target_link_libraries(orvik_shell_assets_embedded PUBLIC orvik_shell)
target_compile_options(orvik_shell_assets_embedded PRIVATE -O0 -g0)
