#!/usr/bin/env bash
# End-to-end tests of the real app (a test build) through WebKitWebDriver under Xvfb.
# Prints "e2e: N passed, N failed" last. ORVIK_APP overrides the app binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
if [ ! -x "$app" ]; then
  echo "no app at $app (build with -DORVIK_TEST_BUILD=ON)"
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
if [ ! -d "$here/node_modules/webdriverio" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

work="$(mktemp -d /tmp/orvik-e2e.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number.
disp=90
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
Xvfb ":$disp" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$disp" ] && break; sleep 0.1; done

port=$((4400 + disp))
export DISPLAY=":$disp"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export ORVIK_DATA_DIR="$work/data"
export XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache" XDG_CONFIG_HOME="$work/xdg-config"
export ORVIK_BOX_URL="http://127.0.0.1:9"   # nothing listens: no box
mkdir -p "$ORVIK_DATA_DIR"
WebKitWebDriver --port="$port" --host=127.0.0.1 >"$work/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_SHOTS="${ORVIK_E2E_SHOTS:-$root/build/e2e-shots}" \
  node "$here/run.mjs"
rc=$?
if [ $rc -ne 0 ] && [ -s "$work/driver.log" ]; then tail -20 "$work/driver.log"; fi
exit $rc
