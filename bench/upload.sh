#!/usr/bin/env bash
# An attachment uploaded to the box by curl, by orvik-dispatch and through the real app's page (a
# test build, under Xvfb; the chat composer's own upload path): time against curl, the longest
# main-thread block of the page and of the shell, and peak memory per byte of the file (see
# bench/upload.mjs). Not part of CI. ORVIK_BENCH_MIB=N: the file's size (default 50);
# ORVIK_BENCH_QUICK=1: fewer rounds; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_APP=0 leaves the app out;
# ORVIK_APP and ORVIK_DISPATCH override the binaries; ORVIK_BENCH_TIMELINE=1 adds the moments of
# the app's uploads (the shell marks them in the file named by ORVIK_UPLOAD_TIMES).
set -uo pipefail
. "$(dirname "$0")/dispatch-app.sh"
times=""
if [ "${ORVIK_BENCH_TIMELINE:-0}" = 1 ]; then
  times="$(mktemp /tmp/orvik-upload-times.XXXXXX)"
  export ORVIK_UPLOAD_TIMES="$times"
fi
dispatch_app_bench bench-upload 380 upload.mjs
rc=$?
[ -z "$times" ] || rm -f "$times"
exit $rc
