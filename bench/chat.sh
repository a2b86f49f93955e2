#!/usr/bin/env bash
# The chat page under load: the real app (a test build) under Xvfb against orvik-devbox serving
# a scripted box, and the same page in Chromium against a fake bridge; prints the figures.
# Not part of CI. ORVIK_BENCH_QUICK=1: one round; ORVIK_BENCH_ROUNDS=N; ORVIK_BENCH_SIDES=app
# or chromium for one side only.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$root/tests/e2e/lib.sh"
gui_need_app "$here" || exit 1
[ -x "$devbox" ] || { echo "no demo box at $devbox"; exit 1; }
[ -d "$root/web/node_modules/playwright-core" ] || { echo "run npm ci in web/ first"; exit 1; }
gui_start bench-chat 160

ORVIK_BENCH_WRITE_SCRIPT="$work/box.json" node "$here/chat.mjs" || exit 1
"$devbox" --port 0 --script "$work/box.json" >"$work/devbox.out" 2>"$work/devbox.log" &
gui_pids+=($!)
for _ in $(seq 100); do [ -s "$work/devbox.out" ] && break; sleep 0.1; done
box_url=$(head -1 "$work/devbox.out")
[ -n "$box_url" ] || { cat "$work/devbox.log"; exit 1; }

ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_BOX="$box_url" \
  ORVIK_WEB_DIST="${ORVIK_WEB_DIST:-$root/web/dist}" node "$here/chat.mjs"
