#!/usr/bin/env bash
# scripts/run-app as a newcomer runs it, twice, with the real app (a test build) under Xvfb: the
# first run starts the demo box and the walk-through pairs the app with it over HTTPS; the app
# quits (and the demo box with it); the second run starts the demo box again with the certificate
# the app trusted, and signing in works. Then a paired box of another address that does not
# answer: the script says so. All of it in a network namespace of its own (its 127.0.0.1:3000 and
# 3443 free, whatever runs on this machine), so it needs root.
# Prints "e2e-restart: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
label=e2e-restart
if [ -z "${ORVIK_E2E_OWN_NET:-}" ]; then
  command -v unshare >/dev/null || { echo "missing unshare"; echo "$label: 0 passed, 1 failed"; exit 1; }
  exec unshare --net env ORVIK_E2E_OWN_NET=1 bash "$0" "$@"
fi
ip link set lo up 2>/dev/null || { echo "cannot bring up the loopback of a private network (needs root)"; echo "$label: 0 passed, 1 failed"; exit 1; }
. "$here/lib.sh"
gui_e2e_begin "$label" box
gui_start e2e-restart $((700 + RANDOM % 200))

# What scripts/run-app finds on a newcomer's machine: a home of its own, no box address given,
# and avahi-daemon taken as running (the script would start the real one as root).
mkdir -p "$work/home" "$work/bin" "$work/logs"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/avahi-daemon"
chmod +x "$work/bin/avahi-daemon"
# The app the WebDriver server starts is scripts/run-app (with the test build), its output kept.
cat >"$work/run-app" <<EOF
#!/usr/bin/env bash
unset ORVIK_BOX_URL ORVIK_DATA_DIR
export HOME="$work/home" PATH="$work/bin:\$PATH" ORVIK_LOGS="$work/logs" ORVIK_APP="$app" ORVIK_DEVBOX="$devbox"
echo "== run-app" >>"$work/run-app.out"
exec bash "$root/scripts/run-app" "\$@" >>"$work/run-app.out" 2>&1
EOF
chmod +x "$work/run-app"

app_data="$XDG_DATA_HOME/viz.uvidaruda.didezev"
gui_node "$here/restart.mjs" ORVIK_APP="$work/run-app" ORVIK_E2E_RUN_APP_OUT="$work/run-app.out" \
  ORVIK_E2E_APP_DATA="$app_data" ORVIK_E2E_BIN="$work/bin" || { rc=$?; cat "$work/run-app.out"; exit $rc; }
