# Shared start-up of the GUI runs (tests/e2e/run.sh, bench/run.sh); source it.
# gui_e2e_begin LABEL [box]: the opening of an e2e script (which sets $here and $root first):
# $app (ORVIK_APP overrides the test build's) checked and $here's npm packages installed; with "box",
# $devbox (ORVIK_DEVBOX overrides) must exist too. Defines fail [MESSAGE]: prints MESSAGE and
# "LABEL: 0 passed, 1 failed", and exits.
# gui_need_app DIR: the app to drive ($app) must exist; installs DIR's npm packages if missing.
# gui_start NAME FIRST_DISPLAY: a private Xvfb display and WebKitWebDriver on a free display
# number; sets $work (a temporary folder, removed at exit with both processes), $disp, $port and
# exports the environment the app runs with there.
# gui_scripted_box JSON: the demo box ($devbox) answering the routes of JSON on a free port, its
# address in $box_url; fails (with the box's log) when it did not start.
# gui_demo_box [ARG]...: the demo box ($devbox --demo, and ARGs) on free ports, its printout in
# $work/demo.out and its log in $work/demo.log, its address in $demo_url; fails (with the box's
# log) when it did not start.
# gui_node SCRIPT [NAME=VALUE]...: runs SCRIPT with the app, the driver's port, the screenshots
# folder and the extra NAMEs in its environment; on failure shows the driver's last lines.

gui_need_app() {
  if [ ! -x "$app" ]; then
    echo "no app at $app (build with -DORVIK_TEST_BUILD=ON)"
    return 1
  fi
  if [ ! -d "$1/node_modules/webdriverio" ]; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

gui_e2e_begin() {
  e2e_label=$1
  fail() {
    [ -n "${1:-}" ] && echo "$1"
    echo "$e2e_label: 0 passed, 1 failed"
    exit 1
  }
  app="${ORVIK_APP:-$root/build/src/app/orvik}"
  gui_need_app "$here" || fail  # it said why
  if [ "${2:-}" = box ]; then
    devbox="${ORVIK_DEVBOX:-$root/build/tools/orvik-devbox/orvik-devbox}"
    [ -x "$devbox" ] || fail "no demo box at $devbox"
  fi
}

gui_pids=()

# The ports a browser's fetch refuses to reach (the Fetch standard's "bad ports"): the WebDriver
# client is such a fetch, so a driver listening on one (5060 is display 660's) is never reached.
gui_bad_ports=" 1 7 9 11 13 15 17 19 20 21 22 23 25 37 42 43 53 69 77 79 87 95 101 102 103 104 109 110
  111 113 115 117 119 123 135 137 139 143 161 179 389 427 465 512 513 514 515 526 530 531 532 540 548
  554 556 563 587 601 636 989 990 993 995 1719 1720 1723 2049 3659 4045 4190 5060 5061 6000 6566 6665
  6666 6667 6668 6669 6679 6697 10080 "
# gui_usable_port PORT: whether PORT is free and a fetch may reach it.
gui_usable_port() {
  case "$gui_bad_ports" in *[[:space:]]"$1"[[:space:]]*) return 1 ;; esac
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
gui_cleanup() {
  for pid in "${gui_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

gui_start() {
  work="$(mktemp -d "/tmp/orvik-$1.XXXXXX")"
  trap gui_cleanup EXIT
  disp=$2
  while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
  Xvfb ":$disp" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  gui_pids+=($!)
  for _ in $(seq 600); do [ -e "/tmp/.X11-unix/X$disp" ] && break; sleep 0.1; done

  port=$((4400 + disp))
  while ! gui_usable_port "$port"; do port=$((port + 1)); done
  export DISPLAY=":$disp"
  # No session bus, unless the caller runs one of its own (ORVIK_E2E_BUS: a private keyring).
  export DBUS_SESSION_BUS_ADDRESS="${ORVIK_E2E_BUS:-unix:path=/nonexistent}"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  export ORVIK_DATA_DIR="$work/data"
  export XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache" XDG_CONFIG_HOME="$work/xdg-config"
  export ORVIK_BOX_URL="http://127.0.0.1:9"   # nothing listens: no box
  mkdir -p "$ORVIK_DATA_DIR"
  WebKitWebDriver --port="$port" --host=127.0.0.1 >"$work/driver.log" 2>&1 &
  gui_pids+=($!)
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
}

gui_scripted_box() {
  printf '%s\n' "$1" >"$work/box.json"
  gui_script_box "$work/box.json"
}

# gui_script_box FILE: the scripted box serving the script in FILE; its address in box_url.
gui_script_box() {
  "$devbox" --port 0 --script "$1" >"$work/devbox.out" 2>"$work/devbox.log" &
  gui_pids+=($!)
  for _ in $(seq 600); do [ -s "$work/devbox.out" ] && break; sleep 0.1; done
  box_url=$(head -1 "$work/devbox.out")
  [ -n "$box_url" ] || { cat "$work/devbox.log"; return 1; }
}

# gui_driver LOG: one more WebDriver server (it drives one browser at a time, and a browser
# inherits its environment: variables set before the call reach it) on a free port above the
# display's; its port in driver_port.
gui_driver() {
  driver_port=$((port + 1000))
  while ! gui_usable_port "$driver_port"; do driver_port=$((driver_port + 1)); done
  WebKitWebDriver --port="$driver_port" --host=127.0.0.1 >"$work/$1" 2>&1 &
  gui_pids+=($!)
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$driver_port") 2>/dev/null && break; sleep 0.1; done
}

gui_demo_box() {
  "$devbox" --demo --port 0 --https-port 0 "$@" >"$work/demo.out" 2>"$work/demo.log" &
  gui_pids+=($!)
  # Its four opening lines: both addresses, then what it prints for the people trying it.
  for _ in $(seq 600); do [ "$(grep -c '' "$work/demo.out" 2>/dev/null)" -ge 4 ] && break; sleep 0.1; done
  demo_url=$(head -1 "$work/demo.out")
  [ "$(grep -c '' "$work/demo.out")" -ge 4 ] || { cat "$work/demo.log"; return 1; }
}

gui_node() {
  local script="$1" rc
  shift
  env ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_SHOTS="${ORVIK_E2E_SHOTS:-$root/build/e2e-shots}" "$@" \
    node "$script"
  rc=$?
  if [ $rc -ne 0 ] && [ -s "$work/driver.log" ]; then tail -20 "$work/driver.log"; fi
  return $rc
}
