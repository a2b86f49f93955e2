#!/usr/bin/env bash
# An attachment uploaded to the box by curl, by orvik-dispatch and through the real app's page (a
# test build, under Xvfb; the chat composer's own upload path): time against curl, the longest
# main-thread block of the page and of the shell, and peak memory per byte of the file (see
# bench/upload.mjs). Not part of CI. ORVIK_BENCH_MIB=N: the file's size (default 50);
# ORVIK_BENCH_QUICK=1: fewer rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves the app out;
# ORVIK_APP and ORVIK_DISPATCH override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
dispatch="${ORVIK_DISPATCH:-$root/build/tools/orvik-dispatch}"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
[ -x "$dispatch" ] || { echo "no orvik-dispatch at $dispatch"; exit 1; }
command -v curl >/dev/null || { echo "curl is needed"; exit 1; }
if [ "${ORVIK_BENCH_APP:-1}" = 1 ] && [ -x "$app" ]; then
  . "$root/tests/e2e/lib.sh"
  gui_need_app "$root/tests/e2e" || exit 1  # the WebDriver module's packages
  gui_start bench-upload 380
  # The app is the WebDriver server's child: its memory is read there.
  ORVIK_DISPATCH="$dispatch" ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_DRIVER_PID="${gui_pids[-1]}" \
    node "$here/upload.mjs"
else
  ORVIK_DISPATCH="$dispatch" node "$here/upload.mjs"
fi
