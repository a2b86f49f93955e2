#!/usr/bin/env bash
# End-to-end tests of the real app (a test build) through WebKitWebDriver under Xvfb.
# Prints "e2e: N passed, N failed" last. ORVIK_APP overrides the app binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
. "$here/lib.sh"
gui_need_app "$here" || { echo "e2e: 0 passed, 1 failed"; exit 1; }
gui_start e2e 90

gui_node "$here/run.mjs"
