#!/usr/bin/env bash
# A large attachment through the real app (a test build) under Xvfb: the chat composer's file
# goes to the shell in pieces and on to the box while it arrives; the box gets it byte for byte.
# Prints "e2e-upload: N passed, N failed" last. ORVIK_APP overrides the binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-upload
gui_start e2e-upload $((1400 + RANDOM % 300))
gui_node "$here/upload.mjs"
