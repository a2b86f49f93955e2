#!/usr/bin/env bash
# Discovery of boxes on a real (private) mDNS network: two network namespaces of our own with
# their own D-Bus and avahi-daemon, services published with avahi-publish on the "box" side,
# mdns_browse run through orvik-dispatch on the "desk" side. Needs root (ip netns).
# Prints "mdns: N passed, N failed" last. ORVIK_BUILD overrides the build folder.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ORVIK_BUILD:-$root/build}"
dispatch="$build/tools/orvik-dispatch"
devbox="$build/tools/orvik-devbox/orvik-devbox"
. "$here/lab.sh"

passed=0
failed=0
check() {  # <what> <condition…>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}
finish() {
  lab_down
  echo "mdns: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
trap finish EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# scan ARGS: one mdns_browse on the desk; sets $reply (the reply line) and $took (ms).
scan() {
  local t0
  t0=$(now_ms)
  reply=$(echo "{\"id\":1,\"cmd\":\"mdns_browse\",\"args\":$1}" | in_desk "$dispatch" --linger 0)
  took=$(($(now_ms) - t0))
}

# seen PATTERN: the desk's avahi resolves a service whose parsable line matches PATTERN.
resolved_lines() { in_desk timeout 30 avahi-browse --resolve --terminate --parsable _orvik._tcp 2>/dev/null | grep '^='; }
wait_seen() {
  for _ in $(seq 240); do
    resolved_lines | grep -q -- "$1" && return 0
    sleep 0.5
  done
  return 1
}
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
at_least() { [ "$1" -ge "$2" ]; }
before() { [ "$1" -lt "$2" ]; }
has() { grep -q -F -- "$2" <<<"$1"; }
lacks() { ! grep -q -F -- "$2" <<<"$1"; }

for tool in ip dbus-daemon avahi-daemon avahi-publish avahi-browse; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)"; failed=1; exit; }
done
[ -x "$dispatch" ] || { echo "no $dispatch (build first)"; failed=1; exit; }
lab_up || { failed=1; exit; }

# ---- two boxes on one host, seen over two interfaces --------------------------------------
lab_bg box pub-address avahi-publish --address --no-reverse Orvik-A1B2.local 10.231.1.1
lab_bg box pub-443 avahi-publish --service --host=Orvik-A1B2.local "Lab 2.0" _orvik._tcp 443 \
  "public_hostname= box.example.net. "
lab_bg box pub-80 avahi-publish --service --host=Orvik-A1B2.local "Lab 2.1" _orvik._tcp 80
check "the desk resolves both services" wait_seen ";Orvik-A1B2.local;10.231.1.1;80;"
wait_seen ";Orvik-A1B2.local;10.231.1.1;443;" >/dev/null
lines=$(resolved_lines)
check "each is seen on both interfaces" \
  test "$(grep -F ';443;' <<<"$lines" | cut -d';' -f2 | sort -u | tr '\n' ' ')" = "vd1 vd2 "

lab_expected='[{"name":"Lab 2","host":"Orvik-A1B2.local","port":443,"public_host":"box.example.net"},{"name":"Lab 2","host":"Orvik-A1B2.local","port":80,"public_host":null}]'

# Five scans at once in one process: the answer, the cap, the default, the shortest time, and
# one of 6 s beside them. How long each listens is judged against the others, which share the
# machine's pace, with a lower bound from the clock: never by how fast the machine is.
t0=$(now_ms)
out=$(printf '%s\n' \
  '{"id":"answer","cmd":"mdns_browse","args":{"timeoutMs":2000}}' \
  '{"id":"capped","cmd":"mdns_browse","args":{"timeoutMs":10001}}' \
  '{"id":"default","cmd":"mdns_browse","args":{}}' \
  '{"id":"short","cmd":"mdns_browse","args":{"timeoutMs":1}}' \
  '{"id":"longer","cmd":"mdns_browse","args":{"timeoutMs":6000}}' |
  in_desk "$dispatch" --linger 0 | while IFS= read -r line; do echo "$(($(now_ms) - t0)) $line"; done)
echo "$out"
at() { grep -F "\"id\":\"$1\"" <<<"$out" | cut -d' ' -f1; }
line_of() { grep -F "\"id\":\"$1\"" <<<"$out" | cut -d' ' -f2-; }
check "2000 ms: both ports of the host, 443 first, once each" \
  test "$(line_of answer)" = "{\"id\":\"answer\",\"resolve\":$lab_expected}"
order=$(cut -d' ' -f2- <<<"$out" | grep -oE '^\{"id":"[a-z]+"' | cut -d'"' -f4 | tr '\n' ' ')
check "2000 ms listens 2 s: at least that, and before the 3 s ones" at_least "$(at answer)" 1900
check "the answers come shortest first ($order)" \
  grep -qE '^short answer (capped default|default capped) longer $' <<<"$order"
check "10001 ms is capped to 3 s: at least that, and before the 6 s one" at_least "$(at capped)" 2900
check "10001 ms still finds them" test "$(line_of capped)" = "{\"id\":\"capped\",\"resolve\":$lab_expected}"
check "no timeoutMs listens 3 s: at least that, and before the 6 s one" at_least "$(at default)" 2900
check "1 ms answers a list" has "$(line_of short)" '"resolve":['

# ---- a service that goes away ------------------------------------------------------------
lab_bg box pub-fleeting avahi-publish --service --host=Orvik-A1B2.local Fleeting _orvik._tcp 8443
fleeting=$lab_last_pid
wait_seen ";Orvik-A1B2.local;10.231.1.1;8443;" >/dev/null
lab_bg desk watch stdbuf -oL avahi-browse --parsable _orvik._tcp
watch_log="$lab_work/desk/watch.log"
sleep 0.5
echo '{"id":1,"cmd":"mdns_browse","args":{"timeoutMs":4000}}' | in_desk "$dispatch" --linger 0 >"$lab_work/fleeting.out" &
scan_pid=$!
sleep 1
lab_stop "$fleeting"
removed_during_scan=no
for _ in $(seq 600); do
  if grep -q '^-;.*;Fleeting;' "$watch_log"; then
    kill -0 "$scan_pid" 2>/dev/null && removed_during_scan=yes
    break
  fi
  sleep 0.1
done
wait "$scan_pid"
reply=$(cat "$lab_work/fleeting.out")
check "the desk saw the service go while the scan ran" test "$removed_during_scan" = yes
check "a box removed during the scan stays in its answer" \
  has "$reply" '{"name":"Fleeting","host":"Orvik-A1B2.local","port":8443,"public_host":null}'
scan '{"timeoutMs":1500}'
check "a later scan no longer lists it" test "$reply" = "{\"id\":1,\"resolve\":$lab_expected}"

# ---- the demo box announcing itself ------------------------------------------------------
if [ -x "$devbox" ]; then
  lab_bg box devbox "$devbox" --announce
  devbox_pid=$lab_last_pid
  for _ in $(seq 600); do head -1 "$lab_work/box/devbox.log" 2>/dev/null | grep -q '^http' && break; sleep 0.1; done
  devbox_port=$(head -1 "$lab_work/box/devbox.log" | sed -E 's/.*:([0-9]+)$/\1/')
  wait_seen ";orvik-devbox.local;127.0.0.1;$devbox_port;" >/dev/null
  scan '{"timeoutMs":1500}'
  check "orvik-devbox --announce is found under its name" \
    has "$reply" "{\"name\":\"orvik-devbox\",\"host\":\"orvik-devbox.local\",\"port\":$devbox_port,\"public_host\":null}"
  publishers=$(ps -o pid= --ppid "$devbox_pid")
  lab_stop "$devbox_pid"
  left=""
  for pid in $publishers; do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
  check "its avahi-publish processes end with it ($(echo $publishers))" test -n "$publishers" -a -z "$left"
else
  check "orvik-devbox is built" false
fi

# ---- no daemon, no bus, a bus that does not answer ---------------------------------------
mkdir -p "$lab_work/quiet"
lab_bus desk "$lab_work/quiet"
quiet_bus=$lab_last_pid
# The errors come at once: before the 3 s the scan would otherwise listen (its start-up included).
lab_bus_override="unix:path=$lab_work/quiet/bus" scan '{"timeoutMs":3000}'
check "a bus without avahi-daemon: network_error" \
  test "$reply" = '{"id":1,"reject":{"code":"network_error","message":"Failed to create mDNS daemon: Daemon not running"}}'
check "  before the scan's time ($took ms)" before "$took" 2900
lab_bus_override="unix:path=$lab_work/nothing-here" scan '{"timeoutMs":3000}'
check "no bus at all: network_error" has "$reply" '"reject":{"code":"network_error","message":"Failed to create mDNS daemon: '
check "  before the scan's time ($took ms)" before "$took" 2900
kill -STOP "$quiet_bus"
lab_bus_override="unix:path=$lab_work/quiet/bus" scan '{"timeoutMs":2000}'
kill -CONT "$quiet_bus"
check "a bus that never answers: network_error" \
  test "$reply" = '{"id":1,"reject":{"code":"network_error","message":"Failed to create mDNS daemon: Timeout reached"}}'
check "  after the start-up bound, not the bus's own 25 s ($took ms)" between "$took" 1900 20000

# ---- the daemon going away mid-scan --------------------------------------------------------
echo '{"id":1,"cmd":"mdns_browse","args":{"timeoutMs":8000}}' | in_desk "$dispatch" --linger 0 >"$lab_work/gone.out" &
scan_pid=$!
t0=$(now_ms)
sleep 1
lab_stop "$avahi_pid_desk"
wait "$scan_pid"
took=$(($(now_ms) - t0))
check "avahi-daemon stopping ends the scan before its 8 s ($took ms)" before "$took" 7500
check "  with what it had found" test "$(cat "$lab_work/gone.out")" = "{\"id\":1,\"resolve\":$lab_expected}"
