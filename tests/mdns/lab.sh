# A private mDNS network for the discovery tests; source it.
#   lab_up: two network namespaces, "box" and "desk", joined by two veth links (so the desk sees
#     every announcement on two interfaces), each with its own D-Bus and avahi-daemon.
#   in_box CMD… / in_desk CMD…: run a command in that namespace on its bus (or on
#     $lab_bus_override when set).
#   lab_bg NS CMD…: the same in the background; the process id is kept and ended at lab_down.
#   lab_bus NODE FOLDER: one more private bus in that namespace.
#   $avahi_pid_box, $avahi_pid_desk: the two daemons.
#   lab_down: ends every process it started by its id and removes both namespaces.
# Nothing runs in the host's namespace and no fixed path is used.

lab_pids=()
lab_work=""
lab_tag="orvik-mdns-$$-$RANDOM"
ns_box="$lab_tag-box"
ns_desk="$lab_tag-desk"

lab_bus_address() { echo "unix:path=$lab_work/$1/bus"; }

lab_bus() {  # <box|desk> <folder>: a private bus listening on <folder>/bus; sets $lab_last_pid
  cat >"$2/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$2/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  lab_bg "$1" "bus-$(basename "$2")" dbus-daemon --config-file="$2/bus.conf" --nofork --nopidfile
  for _ in $(seq 600); do [ -S "$2/bus" ] && break; sleep 0.1; done
}

lab_ns() { if [ "$1" = desk ]; then echo "$ns_desk"; else echo "$ns_box"; fi; }

in_ns() {  # <box|desk> CMD…
  local node=$1
  shift
  ip netns exec "$(lab_ns "$node")" env DBUS_SYSTEM_BUS_ADDRESS="${lab_bus_override:-$(lab_bus_address "$node")}" "$@"
}
in_box() { in_ns box "$@"; }
in_desk() { in_ns desk "$@"; }

lab_bg() {  # <box|desk> <log name> CMD…; sets $lab_last_pid
  local node=$1 log=$2 ns bus
  shift 2
  ns=$(lab_ns "$node")
  bus=${lab_bus_override:-$(lab_bus_address "$node")}
  # A plain command, so the process id is the command's own (ip and env exec into it).
  ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$bus" "$@" >"$lab_work/$node/$log.log" 2>&1 &
  lab_last_pid=$!
  lab_pids+=("$lab_last_pid")
}

lab_stop() {  # <pid>: ends one process the lab started and waits for it
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

lab_down() {
  local pid
  for ((i = ${#lab_pids[@]} - 1; i >= 0; i--)); do
    pid=${lab_pids[$i]}
    kill "$pid" 2>/dev/null
  done
  for pid in "${lab_pids[@]}"; do wait "$pid" 2>/dev/null; done
  lab_pids=()
  ip netns del "$ns_box" 2>/dev/null
  ip netns del "$ns_desk" 2>/dev/null
  [ -n "$lab_work" ] && rm -rf "$lab_work"
}

lab_node() {  # <box|desk> <host name> <first veth> <second veth> <address 1> <address 2>
  local node=$1 dir="$lab_work/$1"
  mkdir -p "$dir"
  cat >"$dir/avahi.conf" <<CONF
[server]
host-name=$2
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$3,$4
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF
  local ns=$ns_box
  [ "$node" = desk ] && ns=$ns_desk
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$5/24" dev "$3"
  ip -n "$ns" addr add "$6/24" dev "$4"
  ip -n "$ns" link set "$3" up
  ip -n "$ns" link set "$4" up
  lab_bus "$node" "$dir"
  # The daemon keeps its pid file and socket in /run/avahi-daemon: a tmpfs of its own there.
  lab_bg "$node" avahi sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
    exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' sh "$dir/avahi.conf"
  printf -v "avahi_pid_$node" %s "$lab_last_pid"
}

lab_up() {
  lab_work="$(mktemp -d "/tmp/orvik-mdns.XXXXXX")"
  ip netns add "$ns_box" || return 1
  ip netns add "$ns_desk" || return 1
  ip link add vb1 netns "$ns_box" type veth peer name vd1 netns "$ns_desk" || return 1
  ip link add vb2 netns "$ns_box" type veth peer name vd2 netns "$ns_desk" || return 1
  lab_node box orvik-boxside vb1 vb2 10.231.1.1 10.231.2.1
  lab_node desk orvik-desk vd1 vd2 10.231.1.2 10.231.2.2
  local node
  for node in box desk; do
    for _ in $(seq 600); do
      grep -q "Server startup complete" "$lab_work/$node/avahi.log" 2>/dev/null && break
      sleep 0.1
    done
    grep -q "Server startup complete" "$lab_work/$node/avahi.log" || {
      echo "avahi-daemon ($node) did not start:"
      cat "$lab_work/$node/avahi.log"
      return 1
    }
  done
}
