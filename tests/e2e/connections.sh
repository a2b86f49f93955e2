#!/usr/bin/env bash
# The connections page of the real app (a test build) against the demo box, through
# WebKitWebDriver under Xvfb, inside a private D-Bus session with its own keyring
# (tests/support/with-keyring.sh): the servers listed, a failing test's reason, a request with a
# pasted secret kept in the Secret Service and nowhere under the data folder (the webview's
# storage included). Prints "e2e-connections: N passed, N failed" last. ORVIK_APP and
# ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ -z "${ORVIK_TEST_KEYRING_DIR:-}" ]; then
  exec "$root/tests/support/with-keyring.sh" bash "$0" "$@"
fi
. "$here/lib.sh"
gui_e2e_begin e2e-connections box
ORVIK_E2E_BUS="$DBUS_SESSION_BUS_ADDRESS" gui_start e2e-connections 190

gui_demo_box || fail "the demo box did not start"

gui_node "$here/connections.mjs" ORVIK_E2E_BOX="$demo_url" ORVIK_E2E_WORK="$work" \
  || { rc=$?; tail -20 "$work/demo.log"; exit $rc; }
