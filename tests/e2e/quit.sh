#!/usr/bin/env bash
# The application menu's Quit in the real app (a test build) through WebKitWebDriver under Xvfb,
# against the demo box: with nothing to lose it ends the app at once; with an incognito chat it
# asks first, "Keep it open" keeps the app running and "Discard and quit" ends it.
# Prints "e2e-quit: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-quit box
gui_start e2e-quit $((600 + RANDOM % 300))
gui_demo_box || fail "the demo box did not start"
gui_node "$here/quit.mjs" ORVIK_E2E_BOX="$demo_url"
