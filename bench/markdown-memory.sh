#!/usr/bin/env bash
# The memory a streamed answer costs the web process against the same answer opened stored (see
# markdown-memory.mjs), in the real app (a test build) under Xvfb. Not part of CI.
# ORVIK_BENCH_QUICK=1: one round; ORVIK_BENCH_ROUNDS=N (3); ORVIK_APP overrides the binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
. "$root/tests/e2e/lib.sh"
gui_need_app "$root/tests/e2e" || exit 1
gui_start bench-md-memory 190
ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_DRIVER_PID="${gui_pids[1]}" node "$here/markdown-memory.mjs"
