# The set-up scripts, run from copies with stand-in system tools.
add_test(NAME scripts.install_deps COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/install_deps_test.sh)
