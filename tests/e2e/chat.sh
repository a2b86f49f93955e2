#!/usr/bin/env bash
# End-to-end test of the chat page in the real app (a test build) against orvik-devbox serving
# a scripted chat box, through WebKitWebDriver under Xvfb: send, stream, stop, regenerate, a new
# thread titled, incognito with an attachment, the leave and quit dialogs; screenshots in light
# and dark. Prints "e2e-chat: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the
# binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
. "$here/lib.sh"
gui_need_app "$here" || { echo "e2e-chat: 0 passed, 1 failed"; exit 1; }
[ -x "$devbox" ] || { echo "no demo box at $devbox"; echo "e2e-chat: 0 passed, 1 failed"; exit 1; }
gui_start e2e-chat 180

ORVIK_E2E_WRITE_SCRIPT="$work/box.json" node "$here/chat.mjs" || { echo "e2e-chat: 0 passed, 1 failed"; exit 1; }
"$devbox" --port 0 --script "$work/box.json" >"$work/devbox.out" 2>"$work/devbox.log" &
gui_pids+=($!)
for _ in $(seq 100); do [ -s "$work/devbox.out" ] && break; sleep 0.1; done
box_url=$(head -1 "$work/devbox.out")
[ -n "$box_url" ] || { cat "$work/devbox.log"; echo "e2e-chat: 0 passed, 1 failed"; exit 1; }

printf 'Notes for the trip:\n- book the tram 28 tickets\n- pack the blue raincoat\n' >"$work/notes.txt"
ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_BOX="$box_url" ORVIK_E2E_FILE="$work/notes.txt" \
  ORVIK_E2E_BOX_LOG="$work/devbox.log" ORVIK_E2E_SHOTS="${ORVIK_E2E_SHOTS:-$root/build/e2e-shots}" \
  node "$here/chat.mjs"
rc=$?
if [ $rc -ne 0 ] && [ -s "$work/driver.log" ]; then tail -20 "$work/driver.log"; fi
exit $rc
