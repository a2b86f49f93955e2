#!/usr/bin/env bash
# End-to-end test of the page's session timers in the real app (a test build) against the demo
# box, through WebKitWebDriver under Xvfb. Prints "e2e-session: N passed, N failed" last.
# ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$here/lib.sh"
gui_need_app "$here" || { echo "e2e-session: 0 passed, 1 failed"; exit 1; }
[ -x "$devbox" ] || { echo "no demo box at $devbox"; echo "e2e-session: 0 passed, 1 failed"; exit 1; }
gui_start e2e-session 140

# A box whose sign-in hands out a 30-day session.
cat >"$work/box.json" <<'JSON'
{"routes":[{"method":"POST","path":"/v1/auth/password/verify","body":{
  "access_token":"e2e-access","refresh_token":"e2e-refresh","token_type":"Bearer","expires_in":2592000,
  "user":{"id":"u-e2e","email":"ann@example.com","name":"Ann"}}}]}
JSON
"$devbox" --port 0 --script "$work/box.json" >"$work/devbox.out" 2>"$work/devbox.log" &
gui_pids+=($!)
for _ in $(seq 50); do [ -s "$work/devbox.out" ] && break; sleep 0.1; done
box_url=$(head -1 "$work/devbox.out")
[ -n "$box_url" ] || { cat "$work/devbox.log"; echo "e2e-session: 0 passed, 1 failed"; exit 1; }

ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_BOX="$box_url" \
  ORVIK_E2E_SHOTS="${ORVIK_E2E_SHOTS:-$root/build/e2e-shots}" node "$here/session.mjs"
rc=$?
if [ $rc -ne 0 ] && [ -s "$work/driver.log" ]; then tail -20 "$work/driver.log"; fi
exit $rc
