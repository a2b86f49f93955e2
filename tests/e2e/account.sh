#!/usr/bin/env bash
# Who is signed in, in the real app (a test build) against the demo box, through WebKitWebDriver
# under Xvfb: the next account to sign in sees none of the last one's data and starts at the
# first page; a session the box no longer accepts (the box restarted) ends, also right after
# unlocking it. The demo box is started (and restarted) by account.mjs; the app's PAM service
# reads its configuration from a private folder. Prints "e2e-account: N passed, N failed" last.
# ORVIK_APP and ORVIK_DEVBOX override the binaries.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-account box

pamdir="$(mktemp -d "/tmp/orvik-account-pam.XXXXXX")"
export ORVIK_PAM_CONFDIR="$pamdir"
gui_start e2e-account 330
trap 'rm -rf "$pamdir"; gui_cleanup' EXIT

gui_node "$here/account.mjs" ORVIK_DEVBOX="$devbox" ORVIK_E2E_WORK="$work" ORVIK_E2E_PAMDIR="$pamdir"
