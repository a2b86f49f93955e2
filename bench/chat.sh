#!/usr/bin/env bash
# The chat page under load: the real app (a test build) under Xvfb against orvik-devbox serving
# a scripted box, and the same page against a fake bridge in WebKit's MiniBrowser (when
# installed) and in Chromium; prints the figures. Not part of CI. ORVIK_BENCH_QUICK=1: one
# round; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_SIDES: a comma-separated choice of app, mini and
# chromium; ORVIK_BENCH_COMPOSITING=1: WebKit (the app and MiniBrowser) in its composited mode
# (the test library turns that mode off); ORVIK_BENCH_NO_CHECK=1: without the probe's own check
# (20 main-thread blocks of 300 ms, once per side, that the timer probe must all see).
# bench/engine-floor.sh measures the engine alone.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$root/tests/e2e/lib.sh"
gui_need_app "$root/tests/e2e" || exit 1  # the WebDriver module's packages
[ -x "$devbox" ] || { echo "no demo box at $devbox"; exit 1; }
[ -d "$root/web/node_modules/playwright-core" ] || { echo "run npm ci in web/ first"; exit 1; }
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$mini" ] || mini=""
gui_start bench-chat 160
if [ "${ORVIK_BENCH_COMPOSITING:-}" = 1 ]; then
  unset WEBKIT_DISABLE_COMPOSITING_MODE
  # The app inherits its WebDriver server's environment: gui_start's server (the last process
  # it started) gives way to one started without the setting.
  kill "${gui_pids[-1]}"
  gui_driver driver.log
  port=$driver_port
fi

ORVIK_BENCH_WRITE_SCRIPT="$work/box.json" node "$here/chat.mjs" || exit 1
gui_script_box "$work/box.json" || exit 1

# MiniBrowser gets a WebDriver server of its own.
mini_port=""
if [ -n "$mini" ]; then
  gui_driver mini-driver.log
  mini_port=$driver_port
fi

ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_BOX="$box_url" \
  ORVIK_WEB_DIST="${ORVIK_WEB_DIST:-$root/web/dist}" ORVIK_MINIBROWSER="$mini" ORVIK_BENCH_MINI_PORT="$mini_port" \
  node "$here/chat.mjs"
