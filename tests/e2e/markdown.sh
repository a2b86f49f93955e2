#!/usr/bin/env bash
# Answers rendered as Markdown in the real app (a test build) through WebKitWebDriver under
# Xvfb: mathematics in KaTeX's fonts, highlighted code, a Mermaid diagram loaded on first use.
# Prints "e2e-markdown: N passed, N failed" last. ORVIK_APP overrides the binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"
. "$here/lib.sh"
gui_need_app "$here" || { echo "e2e-markdown: 0 passed, 1 failed"; exit 1; }
gui_start e2e-markdown 230

gui_node "$here/markdown.mjs"
