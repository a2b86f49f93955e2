#!/usr/bin/env bash
# The directory sign-in window and the device-owner dialog of the real app (a test build),
# through WebKitWebDriver under Xvfb. The box is a small server inside signin.mjs; the app's
# PAM service reads its configuration from a private folder the test writes.
# Prints "e2e-signin: N passed, N failed" last. ORVIK_APP overrides the app binary.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/lib.sh"
gui_e2e_begin e2e-signin

pamdir="$(mktemp -d "/tmp/orvik-signin-pam.XXXXXX")"
export ORVIK_PAM_CONFDIR="$pamdir"
gui_start e2e-signin $((300 + RANDOM % 600))
trap 'rm -rf "$pamdir"; gui_cleanup' EXIT

# Two self-signed certificates: the box's own (pinned when paired) and another one.
for name in box other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null ||
    fail "openssl could not make a certificate"
done

gui_node "$here/signin.mjs" ORVIK_E2E_PAMDIR="$pamdir" ORVIK_E2E_CERTS="$work"
