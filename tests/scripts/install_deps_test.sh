#!/usr/bin/env bash
# scripts/install-deps on a machine that lacks packages, without touching the machine: the
# script runs from a copy (no npm folders) with stand-in dpkg-query, apt-get, node and npm
# first on the PATH. Prints "ok"/"FAIL" lines and exits non-zero on any failure.
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # <name> <condition as a command…>
  local name="$1"; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

mkdir -p "$work/root/scripts" "$work/bin"
cp "$src/scripts/install-deps" "$src/scripts/lib.sh" "$work/root/scripts/"

# dpkg-query: every package asked for is installed but those in $MISSING, and like the real
# one it exits 1 when any is not installed.
cat >"$work/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
rc=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if [[ " $MISSING " == *" $p "* ]]; then
    echo "dpkg-query: no packages found matching $p" >&2; rc=1
  else
    echo "$p install ok installed"
  fi
done
exit $rc
SH
# apt-get: records its arguments; "install" fails as apt does for a package in $UNKNOWN.
cat >"$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "$*" >>"$APT_LOG"
if [ "$1" = install ] || [[ " $* " == *" install "* ]]; then
  for p in "$@"; do
    if [[ -n "${UNKNOWN:-}" && " $UNKNOWN " == *" $p "* ]]; then
      echo "E: Unable to locate package $p" >&2; exit 100
    fi
  done
fi
exit 0
SH
printf '#!/bin/sh\necho 20.19.0\n' >"$work/bin/node"
printf '#!/bin/sh\necho 11.0.0\n' >"$work/bin/npm"
chmod +x "$work/bin/"*

run() {  # <missing> <unknown>: runs the copy; output in $work/out, its exit code in $work/rc
  : >"$work/apt.log"
  MISSING="$1" UNKNOWN="$2" APT_LOG="$work/apt.log" PATH="$work/bin:$PATH" ORVIK_LOGS="$work/logs" \
    bash "$work/root/scripts/install-deps" >"$work/out" 2>&1
  echo $? >"$work/rc"
}

# One package missing: it is installed, and the script goes on to its end.
run "libnss-mdns" ""
check "one missing package: exit 0" [ "$(cat "$work/rc")" = 0 ]
check "one missing package: apt-get update ran" grep -q "update" "$work/apt.log"
check "one missing package: installed, and only it" \
  grep -qE "install .*--no-install-recommends libnss-mdns$" "$work/apt.log"
check "one missing package: said what it installs" grep -q "installing Debian packages: libnss-mdns" "$work/out"

# Nothing missing: apt-get is never called, nothing is said.
run "" ""
check "nothing missing: exit 0" [ "$(cat "$work/rc")" = 0 ]
check "nothing missing: apt-get not called" [ ! -s "$work/apt.log" ]

# A package apt cannot find: the script stops with apt's own message.
run "chromium" "chromium"
check "unknown package: exit non-zero" [ "$(cat "$work/rc")" != 0 ]
check "unknown package: apt's message shown" grep -q "E: Unable to locate package chromium" "$work/out"

if [ $fails -ne 0 ]; then cat "$work/out"; exit 1; fi
