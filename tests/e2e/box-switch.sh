#!/usr/bin/env bash
# Switching boxes from the settings page of the real app (a test build) to a box that speaks
# plain HTTP, through WebKitWebDriver under Xvfb: the commands that find that out fail at the
# app's own limits, the page says why, and the app lives on once the webview has let its script
# context go.
# Prints "e2e-box-switch: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the
# binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-box-switch box
gui_start e2e-box-switch $((1000 + RANDOM % 400))

# The box signed in to.
gui_scripted_box '{"routes":[{"method":"POST","path":"/v1/auth/password/verify","body":{
  "access_token":"e2e-access","refresh_token":"e2e-refresh","token_type":"Bearer","expires_in":2592000,
  "user":{"id":"u-e2e","email":"ann@example.com","name":"Ann"}}}]}' || fail "the demo box did not start"

# The box switched to: plain HTTP, nothing scripted.
printf '{"routes":[]}\n' >"$work/plain.json"
"$devbox" --port 0 --script "$work/plain.json" >"$work/plain.out" 2>"$work/plain.log" &
gui_pids+=($!)
for _ in $(seq 600); do [ -s "$work/plain.out" ] && break; sleep 0.1; done
plain_url=$(head -1 "$work/plain.out")
[ -n "$plain_url" ] || { cat "$work/plain.log"; fail "the plain box did not start"; }

gui_node "$here/box-switch.mjs" ORVIK_E2E_BOX="$box_url" ORVIK_E2E_PLAIN_BOX="$plain_url"
