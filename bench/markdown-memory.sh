#!/usr/bin/env bash
# The memory a streamed answer costs the web process against the same answer opened stored (see
# markdown-memory.mjs), in the real app (a test build) under Xvfb. Not part of CI.
# ORVIK_BENCH_QUICK=1: one round; ORVIK_BENCH_ROUNDS=N (3); ORVIK_APP overrides the binary.
set -uo pipefail
. "$(dirname "$0")/app-page.sh"
app_page_bench bench-md-memory 190 markdown-memory.mjs
