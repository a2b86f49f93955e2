#!/usr/bin/env bash
# An attachment uploaded to the box by curl, by orvik-dispatch and through the real app's page (a
# test build, under Xvfb; the chat composer's own upload path): time against curl, the longest
# main-thread block of the page and of the shell, and peak memory per byte of the file (see
# bench/upload.mjs). Not part of CI. ORVIK_BENCH_MIB=N: the file's size (default 50);
# ORVIK_BENCH_QUICK=1: fewer rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves the app out;
# ORVIK_APP and ORVIK_DISPATCH override the binaries.
set -uo pipefail
. "$(dirname "$0")/dispatch-app.sh"
dispatch_app_bench bench-upload 380 upload.mjs
