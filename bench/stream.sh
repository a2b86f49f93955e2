#!/usr/bin/env bash
# A streamed answer through the stream worker to orvik-dispatch's output and to the page in the
# real app (a test build, under Xvfb), against curl reading the same stream: events per second
# and the latency each event gains; prints the figures and the ratios. Not part of CI.
# ORVIK_BENCH_QUICK=1: fewer events and rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves
# the app out; ORVIK_DISPATCH and ORVIK_APP override the binaries.
set -uo pipefail
. "$(dirname "$0")/dispatch-app.sh"
dispatch_app_bench bench-stream 340 stream.mjs
