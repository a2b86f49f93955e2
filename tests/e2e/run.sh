#!/usr/bin/env bash
# End-to-end tests of the real app (a test build) through WebKitWebDriver under Xvfb.
# Prints "e2e: N passed, N failed" last. ORVIK_APP overrides the app binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e
gui_start e2e 90

gui_node "$here/run.mjs" ORVIK_E2E_DRIVER_PID="${gui_pids[1]}"
