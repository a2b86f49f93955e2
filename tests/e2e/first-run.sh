#!/usr/bin/env bash
# The first run of the real app (a test build) against the demo box, through WebKitWebDriver
# under Xvfb: connecting, trusting, every sign-in the box offers, a restart with a stored
# session. Prints "e2e-first-run: N passed, N failed" last (ORVIK_E2E_LABEL: another label;
# ORVIK_E2E_ONLY: only the tests whose names contain it). ORVIK_APP and ORVIK_DEVBOX override
# the binaries; ORVIK_E2E_SHOTS the folder of the screenshots.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
label="${ORVIK_E2E_LABEL:-e2e-first-run}"
. "$here/lib.sh"
gui_e2e_begin "$label" box
gui_start e2e-first-run 160

# The demo box on free ports; announced on the network where an mDNS daemon runs (or when
# ORVIK_E2E_ANNOUNCE is set, as first-run-lan.sh does on its private network).
announce=()
if [ -n "${ORVIK_E2E_ANNOUNCE:-}" ] || { [ -S /run/avahi-daemon/socket ] && command -v avahi-publish >/dev/null; }; then
  announce=(--announce --cn "${ORVIK_E2E_CN:-Orvik E2E $$}")
fi
gui_demo_box "${announce[@]}" || fail "the demo box did not start"

gui_node "$here/first-run.mjs" ORVIK_E2E_DEVBOX_OUT="$work/demo.out" ORVIK_E2E_DEVBOX_LOG="$work/demo.log" ORVIK_E2E_ANNOUNCED="${announce[2]:-}" \
  ORVIK_E2E_LABEL="$label" || { rc=$?; tail -20 "$work/demo.log"; exit $rc; }
