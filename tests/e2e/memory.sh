#!/usr/bin/env bash
# The web process's memory in the real app (a test build) through WebKitWebDriver under Xvfb,
# against orvik-devbox serving threads of large answers: each opened in turn, an empty chat
# after each, the web process's resident memory printed at every step. Prints
# "e2e-memory: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-memory box
gui_start e2e-memory $((1800 + RANDOM % 300))

ORVIK_E2E_WRITE_SCRIPT="$work/box.json" node "$here/memory.mjs" || fail "no script for the box"
gui_script_box "$work/box.json" || fail "the scripted box did not start"
gui_node "$here/memory.mjs" ORVIK_E2E_BOX="$box_url" ORVIK_E2E_DRIVER_PID="${gui_pids[1]}"
