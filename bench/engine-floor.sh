#!/usr/bin/env bash
# What the web engine itself costs, beside bench/chat.sh: the same kinds of frame as the chat
# page's (an idle page, an answer streamed in with the view following the bottom, a long column
# scrolled 240 px a frame) drawn from plain DOM with no page code, in WebKit's MiniBrowser and
# in Chromium under Xvfb; prints the figures and WebKit's ratio to Chromium. The floor under the
# chat page's own figures on the same machine. Not part of CI. ORVIK_BENCH_QUICK=1: one round;
# ORVIK_BENCH_ROUNDS=N (3); ORVIK_BENCH_COMPOSITING=1: WebKit in its composited mode (the test
# library turns that mode off).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$root/tests/e2e/lib.sh"
[ -d "$root/tests/e2e/node_modules/webdriverio" ] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
[ -d "$root/web/node_modules/playwright-core" ] || { echo "run npm ci in web/ first"; exit 1; }
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
[ -x "$mini" ] || mini=""
gui_start bench-floor 180
[ "${ORVIK_BENCH_COMPOSITING:-}" = 1 ] && unset WEBKIT_DISABLE_COMPOSITING_MODE

# MiniBrowser's own WebDriver server, started after the choice above: the browser inherits its
# environment.
mini_port=""
if [ -n "$mini" ]; then
  gui_driver mini-driver.log
  mini_port=$driver_port
fi

ORVIK_MINIBROWSER="$mini" ORVIK_BENCH_MINI_PORT="$mini_port" node "$here/engine-floor.mjs"
