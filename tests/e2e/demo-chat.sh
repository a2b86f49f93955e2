#!/usr/bin/env bash
# The demo box's chat in the real app (a test build) through WebKitWebDriver under Xvfb: a
# signed-in demo account asks a question with search on; the answer streams at the demo's pace
# with reasoning, a search and its sources, a table, code, a formula and citations; the thread
# is titled; a file the answer exported is saved into the Downloads folder and revealed; the
# Files page shows the account's files with the quota and badges, saves one and deletes one; a
# chat's export, which the page offers as a file of its own, is saved into the Downloads folder.
# Prints "e2e-demo-chat: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-demo-chat box
# A home of its own (the driver, started next, hands it to the app): saves go to its Downloads.
home="$(mktemp -d /tmp/orvik-e2e-demo-home.XXXXXX)"
mkdir -p "$home/Downloads"
export HOME="$home"
gui_start e2e-demo-chat 270
trap 'gui_cleanup; rm -rf "$home"' EXIT

gui_demo_box || fail "the demo box did not start"

gui_node "$here/demo-chat.mjs" ORVIK_E2E_BOX="$demo_url" ORVIK_E2E_DOWNLOADS="$HOME/Downloads" \
  || { rc=$?; tail -20 "$work/demo.log"; exit $rc; }
