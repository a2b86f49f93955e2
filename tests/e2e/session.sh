#!/usr/bin/env bash
# End-to-end test of the page's session timers in the real app (a test build) against the demo
# box, through WebKitWebDriver under Xvfb. Prints "e2e-session: N passed, N failed" last.
# ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-session box
gui_start e2e-session 140

# A box whose sign-in hands out a 30-day session.
gui_scripted_box '{"routes":[{"method":"POST","path":"/v1/auth/password/verify","body":{
  "access_token":"e2e-access","refresh_token":"e2e-refresh","token_type":"Bearer","expires_in":2592000,
  "user":{"id":"u-e2e","email":"ann@example.com","name":"Ann"}}}]}' || fail "the demo box did not start"

gui_node "$here/session.mjs" ORVIK_E2E_BOX="$box_url"
