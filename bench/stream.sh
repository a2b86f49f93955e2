#!/usr/bin/env bash
# A streamed answer through the stream worker to orvik-dispatch's output and to the page in the
# real app (a test build, under Xvfb), against curl reading the same stream: events per second
# and the latency each event gains; prints the figures and the ratios. Not part of CI.
# ORVIK_BENCH_QUICK=1: fewer events and rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves
# the app out; ORVIK_DISPATCH and ORVIK_APP override the binaries.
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
  gui_start bench-stream 340
  ORVIK_DISPATCH="$dispatch" ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" node "$here/stream.mjs"
else
  ORVIK_DISPATCH="$dispatch" node "$here/stream.mjs"
fi
