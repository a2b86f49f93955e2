#!/usr/bin/env bash
# Long threads in the real app (a test build) through WebKitWebDriver under Xvfb, against
# orvik-devbox serving a scripted box: a 300-message thread moved through with Home, Page Down,
# Page Up and End; a section opened and a diagram drawn that stay as the view moves away and
# back; select all and copy of a 150-message thread, and of a 1,000-message thread right as it
# opens; the view held on what the reader looks at while an answer streams below it and when
# "Sources" opens. Prints "e2e-thread: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX
# override the binaries; ORVIK_E2E_ONLY=REGEX runs the tests whose names match (and the first,
# which signs in).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-thread box
gui_start e2e-thread 200

ORVIK_E2E_WRITE_SCRIPT="$work/box.json" node "$here/thread.mjs" || fail "no script for the box"
gui_script_box "$work/box.json" || fail "the scripted box did not start"
gui_node "$here/thread.mjs" ORVIK_E2E_BOX="$box_url"
