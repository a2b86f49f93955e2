#!/usr/bin/env bash
# End-to-end test of the chat page in the real app (a test build) through WebKitWebDriver under
# Xvfb, against orvik-devbox serving a scripted chat box (send, stream, stop, regenerate, a new
# thread titled, incognito with an attachment, the leave dialog) and against the demo box (an
# answer, a stop, incognito with an attachment, the quit dialog); screenshots in light and dark. Prints "e2e-chat: N passed, N failed" last. ORVIK_APP and ORVIK_DEVBOX override the
# binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-chat box
gui_start e2e-chat 180

gui_scripted_box "$(ORVIK_E2E_PRINT_SCRIPT=1 node "$here/chat.mjs")" || fail "the demo box did not start"
# And the demo box people try the app with.
gui_demo_box || fail "the demo box did not start"
# The system browser: a handler of the test's own for http(s) addresses, which notes them.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$work/opened.txt" >"$work/browser.sh"
chmod +x "$work/browser.sh"
printf '[Desktop Entry]\nType=Application\nName=Orvik e2e browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$work/browser.sh" >"$XDG_DATA_HOME/applications/orvik-e2e-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=orvik-e2e-browser.desktop\nx-scheme-handler/https=orvik-e2e-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
printf 'Notes for the trip:\n- book the tram 28 tickets\n- pack the blue raincoat\n' >"$work/notes.txt"
gui_node "$here/chat.mjs" ORVIK_E2E_BOX="$box_url" ORVIK_E2E_DEMO_BOX="$demo_url" ORVIK_E2E_FILE="$work/notes.txt" \
  ORVIK_E2E_BOX_LOG="$work/devbox.log" ORVIK_E2E_OPENED="$work/opened.txt"
