#!/usr/bin/env bash
# The shell's data path stage by stage (bench/data-path.mjs): the box's reply over HTTP, through
# orvik-dispatch and to the page in the real app (a test build, under Xvfb), for the chat
# benchmark's 1,000-message page and a stream's first message. Not part of CI.
# ORVIK_BENCH_QUICK=1: fewer rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves the app out;
# ORVIK_APP, ORVIK_DISPATCH and ORVIK_DEVBOX override the binaries; ORVIK_BENCH_BASE_DISPATCH: an
# orvik-dispatch of another build, compared with this build's (interleaved).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
dispatch="${ORVIK_DISPATCH:-$root/build/tools/orvik-dispatch}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$root/tests/e2e/lib.sh"
[ -x "$dispatch" ] || { echo "no orvik-dispatch at $dispatch"; exit 1; }
[ -x "$devbox" ] || { echo "no demo box at $devbox"; exit 1; }
gui_need_app "$root/tests/e2e" || exit 1  # the WebDriver module's packages
gui_start bench-path 200

ORVIK_BENCH_WRITE_SCRIPT="$work/box.json" node "$here/data-path.mjs" || exit 1
gui_script_box "$work/box.json" || exit 1

[ "${ORVIK_BENCH_APP:-1}" = 1 ] || app=""
ORVIK_APP="$app" ORVIK_DISPATCH="$dispatch" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_BOX="$box_url" node "$here/data-path.mjs"
