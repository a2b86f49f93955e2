# Sourced by scripts/run-app. demo_box_start DEVBOX: unless ORVIK_BOX_URL is set, starts DEVBOX
# --demo (plain HTTP on 3000, HTTPS with a self-signed certificate on 3443) when
#   - no box is paired and nothing answers at the app's default address (127.0.0.1:3000), or
#   - the paired box is the demo box's own address (127.0.0.1 or its .local name, port 3000 or
#     3443) and nothing answers there: the app was paired with it by an earlier run;
# says which, and stops it when the calling script exits. A paired box of another address that
# does not answer is said too (nothing is started). The demo box keeps its certificate in
# ~/.local/share/orvik-devbox (XDG_DATA_HOME), so an app that trusted it still connects after a
# restart. Its console (the URLs, the demo accounts, the e-mail and two-factor codes) is this
# terminal; its request log goes to a temporary file.

DEMO_BOX_NAME="Orvik demo box"
DEMO_BOX_LOCAL="orvik-demo-box.local"  # the .local name it is announced under

# demo_box_answers HOST PORT: something accepts connections there (within a few seconds).
demo_box_answers() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" 2>/dev/null
}

# demo_box_paired FILE: the paired box of the app's box.json as "scheme host port" (nothing when
# it cannot be read).
demo_box_paired() {
  node -e '
    const b = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    if (typeof b.host === "string" && Number.isInteger(b.port) && typeof b.scheme === "string")
      console.log(`${b.scheme} ${b.host} ${b.port}`);
  ' "$1" 2>/dev/null
}

demo_box_start() {
  local devbox="$1"
  local data="${ORVIK_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/viz.uvidaruda.didezev}"
  local kept="${XDG_DATA_HOME:-$HOME/.local/share}/orvik-devbox"
  local situation start
  [ -n "${ORVIK_BOX_URL+set}" ] && return 0
  if [ -s "$data/box.json" ]; then
    local scheme host port url
    read -r scheme host port <<<"$(demo_box_paired "$data/box.json")"
    [ -n "${port:-}" ] || return 0  # unreadable: the app says what it makes of it
    url="$scheme://$host:$port"
    [[ "$host" == *:* ]] && url="$scheme://[$host]:$port"
    demo_box_answers "$host" "$port" && return 0
    case "$host" in
      127.0.0.1 | localhost | ::1 | "$DEMO_BOX_LOCAL") ;;
      *) host="" ;;
    esac
    if [ -z "$host" ] || ! { [ "$scheme:$port" = http:3000 ] || [ "$scheme:$port" = https:3443 ]; }; then
      echo "The paired box at $url does not answer. Check that it is on and reachable from this computer;"
      echo "to use another box, sign out in the app's settings (Connection) and connect it on the first screen."
      return 0
    fi
    situation="The paired box is the demo box at $url, and nothing answers there"
    start="starting the demo box again (with the certificate the app trusted)."
  else
    if demo_box_answers 127.0.0.1 3000; then return 0; fi
    situation="No box is paired and nothing answers at http://127.0.0.1:3000"
    start="starting the demo box there."
  fi
  if [ ! -x "$devbox" ]; then
    echo "$situation, and the demo box was not built ($devbox)."
    return 0
  fi
  # The scripts' log folder when there is one (scripts/lib.sh), else a temporary file.
  if [ -n "${logs:-}" ]; then
    demo_box_log="$logs/demo-box.log"
    : >"$demo_box_log"
  else
    demo_box_log=$(mktemp "${TMPDIR:-/tmp}/orvik-demo-box.XXXXXX")
  fi
  echo "$situation: $start"
  "$devbox" --demo --announce --cn "$DEMO_BOX_NAME" --data "$kept" 2>"$demo_box_log" &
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
  if [ ! -s "$data/box.json" ]; then
    echo "In the app, choose \"Enter address manually\" and type http://127.0.0.1:3000"
    echo "(or 127.0.0.1:3443 to try the certificate check), then sign in with a demo account above."
  fi
  echo "E-mail and two-factor codes appear here. Requests are logged to $demo_box_log."
  echo "The demo box stops when the app quits."
  echo
}
