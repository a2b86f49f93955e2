#!/bin/sh
# Runs a command inside a private D-Bus session that has its own Secret Service: a GNOME Keyring
# daemon whose login keyring lives in a temporary home and is unlocked at start. Nothing of the
# user's session or keyrings is touched; the daemon ends with the session.
#   with-keyring.sh <command> [args…]
set -eu
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "with-keyring: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 700 "$root/run"
HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
XDG_RUNTIME_DIR="$root/run" ORVIK_TEST_KEYRING_DIR="$root/data/keyrings" \
  dbus-run-session -- sh -c '
    printf %s "orvik-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      i=$((i + 1))
      [ "$i" -lt 100 ] || { echo "with-keyring: the keyring daemon did not start" >&2; exit 1; }
      sleep 0.05
    done
    exec "$@"' with-keyring "$@"
