# Sourced by scripts/run-app. demo_box_start DEVBOX: when no box is paired, ORVIK_BOX_URL is
# not set and nothing answers at the app's default address (127.0.0.1:3000), starts DEVBOX
# --demo there (plain HTTP on 3000, HTTPS with a self-signed certificate on 3443), says so, and
# stops it when the calling script exits. Its console (the URLs, the demo accounts, the e-mail
# and two-factor codes) is this terminal; its request log goes to a temporary file.
demo_box_start() {
  local devbox="$1"
  local data="${ORVIK_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/viz.uvidaruda.didezev}"
  [ -n "${ORVIK_BOX_URL+set}" ] && return 0
  [ -s "$data/box.json" ] && return 0
  if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then return 0; fi
  if [ ! -x "$devbox" ]; then
    echo "No box is paired, and the demo box was not built ($devbox)."
    return 0
  fi
  # The scripts' log folder when there is one (scripts/lib.sh), else a temporary file.
  if [ -n "${logs:-}" ]; then
    demo_box_log="$logs/demo-box.log"
    : >"$demo_box_log"
  else
    demo_box_log=$(mktemp "${TMPDIR:-/tmp}/orvik-demo-box.XXXXXX")
  fi
  echo "No box is paired and nothing answers at http://127.0.0.1:3000: starting the demo box there."
  "$devbox" --demo --announce --cn "Orvik demo box" 2>"$demo_box_log" &
  demo_box_pid=$!
  trap 'kill "$demo_box_pid" 2>/dev/null; wait "$demo_box_pid" 2>/dev/null' EXIT
  local i
  for i in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null && break
    kill -0 "$demo_box_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$demo_box_pid" 2>/dev/null; then
    echo "The demo box did not start:"
    cat "$demo_box_log"
    return 0
  fi
  sleep 0.2
  echo
  echo "In the app, choose \"Enter address manually\" and type http://127.0.0.1:3000"
  echo "(or 127.0.0.1:3443 to try the certificate check), then sign in with a demo account above."
  echo "E-mail and two-factor codes appear here. Requests are logged to $demo_box_log."
  echo "The demo box stops when the app quits."
  echo
}
