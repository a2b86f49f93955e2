#!/usr/bin/env bash
# End-to-end tests of the application frame in the real app (a test build) through
# WebKitWebDriver under Xvfb: the version gate against a box that requires a newer app.
# Prints "e2e-frame: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$here/lib.sh"
gui_need_app "$here" || { echo "e2e-frame: 0 passed, 1 failed"; exit 1; }
[ -x "$devbox" ] || { echo "no demo box at $devbox"; echo "e2e-frame: 0 passed, 1 failed"; exit 1; }
gui_start e2e-frame 170

# A box whose version record asks for app 9.0.0, in its smallest form.
cat >"$work/box.json" <<'JSON'
{"routes":[{"path":"/v1/meta/version","body":{"data":{"enforcement":"block","min_app_version":"9.0.0"}}}]}
JSON
"$devbox" --port 0 --script "$work/box.json" >"$work/devbox.out" 2>"$work/devbox.log" &
gui_pids+=($!)
for _ in $(seq 50); do [ -s "$work/devbox.out" ] && break; sleep 0.1; done
box_url=$(head -1 "$work/devbox.out")
[ -n "$box_url" ] || { cat "$work/devbox.log"; echo "e2e-frame: 0 passed, 1 failed"; exit 1; }

ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_BOX="$box_url" \
  ORVIK_E2E_SHOTS="${ORVIK_E2E_SHOTS:-$root/build/e2e-shots}" node "$here/frame.mjs"
rc=$?
if [ $rc -ne 0 ] && [ -s "$work/driver.log" ]; then tail -20 "$work/driver.log"; fi
exit $rc
