#!/usr/bin/env bash
# Answers rendered as Markdown in the real app (a test build) through WebKitWebDriver under
# Xvfb: mathematics in KaTeX's fonts, highlighted code, a Mermaid diagram loaded on first use.
# Prints "e2e-markdown: N passed, N failed" last. ORVIK_APP overrides the binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-markdown
gui_start e2e-markdown 230

gui_node "$here/markdown.mjs" ORVIK_E2E_DRIVER_PID="${gui_pids[1]}"
