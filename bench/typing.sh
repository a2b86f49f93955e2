#!/usr/bin/env bash
# Typing in the real app (a test build, under Xvfb) against the demo box: the frame of one
# keystroke in each text field of the signed-in pages (the playground's, the box settings'
# address, the API key's name, the sidebar's chat search) beside the chat composer's; prints the
# figures and each field's ratio to the composer. Not part of CI.
# ORVIK_BENCH_QUICK=1: fewer rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_KEYS=N keystrokes a block;
# ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$root/tests/e2e/lib.sh"
gui_need_app "$root/tests/e2e" || exit 1  # the WebDriver module's packages
[ -x "$devbox" ] || { echo "no demo box at $devbox"; exit 1; }
gui_start bench-typing 180
gui_demo_box || { echo "the demo box did not start"; exit 1; }

ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_BOX="$demo_url" node "$here/typing.mjs"
