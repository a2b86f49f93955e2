#!/usr/bin/env bash
# The demo box's developer console in the real app (a test build) through WebKitWebDriver under
# Xvfb: two-factor set-up with the secret the demo box prints, a new API key shown once and
# copied to the clipboard (read with xclip) until it is emptied 30 seconds later, the
# dashboard, the analytics and a streamed playground answer.
# Prints "e2e-demo-console: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-demo-console box
command -v xclip >/dev/null || fail "xclip is missing: run scripts/install-deps"
gui_start e2e-demo-console 310

gui_demo_box || fail "the demo box did not start"

gui_node "$here/demo-console.mjs" ORVIK_E2E_BOX="$demo_url" ORVIK_E2E_BOX_CONSOLE="$work/demo.out" \
  || { rc=$?; tail -20 "$work/demo.log"; exit $rc; }
