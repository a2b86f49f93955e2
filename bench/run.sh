#!/usr/bin/env bash
# Benchmarks of the real app under Xvfb (a test build); prints the figures. Not part of CI
# (bench/stats.test.mjs, the check of its interleaving and medians, is).
# ORVIK_BENCH_QUICK=1 runs fewer rounds.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
. "$root/tests/e2e/lib.sh"
gui_need_app "$root/tests/e2e" || exit 1  # the WebDriver module's packages
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$mini" ] || mini=""
gui_start bench 120

ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_DRIVER_PID="${gui_pids[1]}" \
  ORVIK_WEB_DIST="${ORVIK_WEB_DIST:-$root/web/dist}" ORVIK_MINIBROWSER="$mini" \
  node "$here/bench.mjs"
