# Self-update: minisign signatures (made with Debian's minisign tool), manifests and downloads
# from a loopback HTTPS double, replacing an executable in a private folder.
orvik_add_test(update_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS orvik_shell orvik_box_double)
