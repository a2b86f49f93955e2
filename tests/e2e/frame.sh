#!/usr/bin/env bash
# End-to-end tests of the application frame in the real app (a test build) through
# WebKitWebDriver under Xvfb with a window manager (openbox): the version gate against a box
# that requires a newer app, the global shortcut and the menu, and the self-update against a
# loopback HTTPS update service whose release is signed at test time with minisign.
# Prints "e2e-frame: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-frame box
for tool in openbox minisign openssl; do command -v "$tool" >/dev/null || fail "$tool is needed (scripts/install-deps)"; done

# The first driver runs the app as built: no update service (a default build).
gui_start e2e-frame 170
openbox --sm-disable >"$work/openbox.log" 2>&1 &
gui_pids+=($!)

# A box whose version record asks for app 9.0.0, in its smallest form.
gui_scripted_box '{"routes":[{"path":"/v1/meta/version","body":{"data":{"enforcement":"block","min_app_version":"9.0.0"}}}]}' ||
  fail "the demo box did not start"

# The update service: a copy of the app to be replaced, a release (the app with a few bytes
# added) signed with a key made now, a certificate for 127.0.0.1, and the double serving them.
mkdir -p "$work/install" "$work/release"
cp "$app" "$work/install/orvik"
cp "$app" "$work/release/release"
printf 'orvik test release\n' >>"$work/release/release"
echo "0.6.0" >"$work/release/version"
minisign -G -W -p "$work/release/key.pub" -s "$work/release/key.sec" >/dev/null 2>&1 || fail "minisign -G failed"
minisign -S -s "$work/release/key.sec" -m "$work/release/release" -t "orvik 0.6.0 test release" >/dev/null 2>&1 ||
  fail "minisign -S failed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/release/tls.key" -out "$work/release/tls.pem" >/dev/null 2>&1 ||
  fail "openssl req failed"
node "$here/update-double.mjs" "$work/release/tls.pem" "$work/release/tls.key" "$work/release" \
  >"$work/update.out" 2>"$work/update.log" &
gui_pids+=($!)
for _ in $(seq 600); do [ -s "$work/update.out" ] && break; sleep 0.1; done
update_url=$(head -1 "$work/update.out")
[ -n "$update_url" ] || { cat "$work/update.log"; fail "the update double did not start"; }

# The second driver runs the copy with the update service configured (test builds read it
# from the environment): the first endpoint answers 404, the second the manifest.
# Its own data (the first driver's starts counted failed checks against this build's back-off).
mkdir -p "$work/update-data"
ORVIK_DATA_DIR="$work/update-data" XDG_DATA_HOME="$work/update-xdg" \
  ORVIK_TEST_UPDATE_ENDPOINTS="$update_url/missing/latest.json $update_url/stable/latest.json" \
  ORVIK_TEST_UPDATE_PUBKEY="$(base64 -w0 "$work/release/key.pub")" \
  ORVIK_TEST_UPDATE_CA="$work/release/tls.pem" \
  gui_driver driver2.log
port2=$driver_port

gui_node "$here/frame.mjs" ORVIK_E2E_BOX="$box_url" \
  ORVIK_E2E_UPDATE_PORT="$port2" ORVIK_E2E_UPDATE_APP="$work/install/orvik" ORVIK_E2E_UPDATE_URL="$update_url" \
  ORVIK_E2E_RELEASE="$work/release/release" ORVIK_E2E_UPDATE_CA="$work/release/tls.pem" ORVIK_E2E_WORK="$work" || {
  rc=$?
  for log in driver2.log update.log; do [ -s "$work/$log" ] && tail -20 "$work/$log"; done
  exit $rc
}
