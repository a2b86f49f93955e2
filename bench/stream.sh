#!/usr/bin/env bash
# A streamed answer through the stream worker to orvik-dispatch's output, against curl reading
# the same stream: events per second and the latency each event gains; prints the figures and
# the ratios. No display needed. Not part of CI. ORVIK_BENCH_QUICK=1: fewer events and rounds;
# ORVIK_BENCH_ROUNDS=N; ORVIK_DISPATCH overrides the binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
dispatch="${ORVIK_DISPATCH:-$root/build/tools/orvik-dispatch}"
[ -x "$dispatch" ] || { echo "no orvik-dispatch at $dispatch"; exit 1; }
command -v curl >/dev/null || { echo "curl is needed"; exit 1; }
ORVIK_DISPATCH="$dispatch" node "$here/stream.mjs"
