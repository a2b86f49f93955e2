# mDNS discovery: the scan over a scripted browser (the Avahi side runs in tests/mdns/run.sh).
orvik_add_test(mdns_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_test.cpp
  LIBS orvik_mdns orvik_platform_headless)
