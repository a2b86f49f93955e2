#!/usr/bin/env bash
# The Markdown answers' frame gaps and memory in a real thread of the real app (a test build)
# under Xvfb, as medians of interleaved rounds (see markdown-frames.mjs). Not part of CI.
# ORVIK_BENCH_QUICK=1: one round of a few answers; ORVIK_BENCH_ROUNDS=N (3);
# ORVIK_BENCH_ONLY=<regex>: those answers; ORVIK_APP overrides the binary; ORVIK_BENCH_DISPLAY=N:
# the first Xvfb display tried (200). Run it pinned to idle cores of its own:
# taskset -c 5-7 bash bench/markdown-frames.sh
set -uo pipefail
. "$(dirname "$0")/app-page.sh"
app_page_bench bench-md-frames 200 markdown-frames.mjs
