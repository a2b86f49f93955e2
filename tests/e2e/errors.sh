#!/usr/bin/env bash
# Failures as the user reads them, in the real app (a test build) through WebKitWebDriver under
# Xvfb, against orvik-devbox serving a scripted box: answers the box broke off (cut, not UTF-8, a
# line over the limit, silence) and a shared connection's own values after a failed test.
# Prints "e2e-errors: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-errors box
gui_start e2e-errors 200

gui_scripted_box "$(ORVIK_E2E_PRINT_SCRIPT=1 node "$here/errors.mjs")" || fail "the scripted box did not start"
gui_node "$here/errors.mjs" ORVIK_E2E_BOX="$box_url" || { rc=$?; tail -20 "$work/devbox.log"; exit $rc; }
