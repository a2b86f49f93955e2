#!/usr/bin/env bash
# Benchmarks of the real app under Xvfb (a test build); prints the figures. Not part of CI.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
[ -x "$app" ] || { echo "no app at $app (build with -DORVIK_TEST_BUILD=ON)"; exit 1; }
[ -d "$here/node_modules/webdriverio" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$mini" ] || mini=""

work="$(mktemp -d /tmp/orvik-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
disp=120
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
Xvfb ":$disp" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$disp" ] && break; sleep 0.1; done
port=$((4400 + disp))
export DISPLAY=":$disp" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent WEBKIT_DISABLE_COMPOSITING_MODE=1
export ORVIK_DATA_DIR="$work/data" XDG_DATA_HOME="$work/xdg" XDG_CACHE_HOME="$work/cache"
export ORVIK_BOX_URL="http://127.0.0.1:9"
mkdir -p "$ORVIK_DATA_DIR"
WebKitWebDriver --port="$port" --host=127.0.0.1 >"$work/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_WEB_DIST="${ORVIK_WEB_DIST:-$root/web/dist}" ORVIK_MINIBROWSER="$mini" \
  node "$here/bench.mjs"
