# Sourced by scripts/run-app: what the app needs of the desktop, seen to before it starts, each
# saying in one line what it did or what to do. Uses step/short/logs from scripts/lib.sh.

# mdns_daemon_check: the connect screen's scan of the local network asks avahi-daemon (over the
# system D-Bus). Installed but not running: as root it is started (the system bus too, where
# none runs, as in a container), else one line says how to start it.
mdns_daemon_check() {
  command -v avahi-daemon >/dev/null 2>&1 || return 0
  avahi-daemon --check 2>/dev/null && return 0
  if [ "$(id -u)" -ne 0 ]; then
    local how="sudo systemctl start avahi-daemon"
    [ -d /run/systemd/system ] || how="sudo avahi-daemon -D (or run scripts/run-app as root, which starts it)"
    echo "avahi-daemon is not running, so the connect screen cannot scan the local network; start it with: $how"
    return 0
  fi
  local log="$logs/avahi-daemon.log"
  : >"$log"
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    systemctl start avahi-daemon >>"$log" 2>&1 || true
  else
    if [ ! -S /run/dbus/system_bus_socket ] && command -v dbus-daemon >/dev/null 2>&1; then
      mkdir -p /run/dbus
      rm -f /run/dbus/pid  # left by a bus that is gone
      if dbus-daemon --system --fork >>"$log" 2>&1; then echo "Started the system D-Bus (dbus-daemon --system) for avahi-daemon."; fi
    fi
    avahi-daemon -D >>"$log" 2>&1 || true
  fi
  local i
  for i in $(seq 300); do
    avahi-daemon --check 2>/dev/null && break
    sleep 0.1
  done
  if avahi-daemon --check 2>/dev/null; then
    echo "Started avahi-daemon, which the connect screen's scan of the local network needs."
  else
    echo "avahi-daemon did not start (see $(short "$log")), so the connect screen cannot scan the local network."
  fi
}

# session_bus_check: without a session bus (no desktop session) GSettings' usual back end, dconf,
# warns on every write; the app then keeps its settings in memory for the run, and it is said
# once that the keyring needs a session bus.
session_bus_check() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && return 0
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] && return 0
  export GSETTINGS_BACKEND=memory
  echo "No session bus (no desktop session): the keyring features (a secret kept while it waits for approval) need one; dbus-run-session scripts/run-app starts one."
}
