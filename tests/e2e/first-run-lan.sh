#!/usr/bin/env bash
# The scanned box of the first run: the demo box announced on a private mDNS network (a network
# namespace of our own with its own D-Bus and avahi-daemon, tests/mdns/lab.sh) and found by the
# connect screen's scan of the real app running in that namespace; then trusted and signed in.
# The box's mDNS host name is resolved through the namespace's own hosts file (ip netns exec
# mounts /etc/netns/NAME/hosts over /etc/hosts), standing in for nss-mdns, which cannot reach
# the namespace's avahi-daemon. Needs root (ip netns).
# Prints "e2e-first-run-lan: N passed, N failed" last.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
label=e2e-first-run-lan
for tool in ip dbus-daemon avahi-daemon avahi-publish; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)"; echo "$label: 0 passed, 1 failed"; exit 1; }
done
. "$root/tests/mdns/lab.sh"
hosts_dir="/etc/netns/$ns_desk"
trap 'lab_down; rm -rf "$hosts_dir"; rmdir /etc/netns 2>/dev/null' EXIT
lab_up || { echo "$label: 0 passed, 1 failed"; exit 1; }
# "Orvik LAN box" is announced with the host name orvik-lan-box.local, on the desk's loopback.
mkdir -p "$hosts_dir"
printf '127.0.0.1 localhost orvik-lan-box.local\n::1 localhost\n' >"$hosts_dir/hosts"
in_desk env ORVIK_E2E_ANNOUNCE=1 ORVIK_E2E_CN="Orvik LAN box" ORVIK_E2E_LABEL="$label" ORVIK_E2E_ONLY="announced on the network" \
  ORVIK_APP="${ORVIK_APP:-$root/build/src/app/orvik}" bash "$here/first-run.sh"
