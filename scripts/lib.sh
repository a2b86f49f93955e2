# Shared by the scripts; source it. Sets:
#   root   the checkout
#   jobs   parallel build jobs: ORVIK_JOBS, else the number of processors
#   logs   the log folder: ORVIK_LOGS, else logs/ in the checkout
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${ORVIK_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ORVIK_JOBS must be a whole number of at least 1 (it is \"$jobs\")" >&2
  exit 2
fi

logs="${ORVIK_LOGS:-$root/logs}"
mkdir -p "$logs"
logs="$(cd "$logs" && pwd)"

# A step people wait for, said before it starts.
step() { echo "== $*"; }

# A path as short as it can be said from the checkout.
short() { local p="$1"; echo "${p#"$root"/}"; }

# What a log says of the work so far: "N of M steps done" (a Ninja build), "N of M tests done"
# (ctest), or "N ok so far": the lines that mark a passed test or file; nothing when it says
# nothing yet.
progress_note() {  # <log>
  local last n
  last=$(grep -aoE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' "$1" 2>/dev/null | tail -1)
  case "$last" in
    \[*) last=${last#[}; last=${last%]}; echo "${last%/*} of ${last#*/} steps done" ;;
    *Test) last=${last% Test}; last=${last// /}; echo "${last%/*} of ${last#*/} tests done" ;;
    *)
      n=$(grep -acE '^[[:space:]]*(ok |✓|✔)' "$1" 2>/dev/null)
      if [ "${n:-0}" -gt 0 ]; then echo "$n ok so far"; fi
      ;;
  esac
  return 0
}

# A line every 15 s while a long step runs, whatever it prints itself (a build whose output goes
# to a log says nothing for minutes): "   ... <what>: 2m40s, <progress_note of log>".
# progress_start <what> [log]; progress_stop ends it.
progress_pid=""
progress_start() {
  local what="$1" log="${2:-}" t0
  t0=$(date +%s)
  (
    # ends with the script too, should it stop without progress_stop
    while sleep 15 </dev/null >/dev/null 2>&1 && kill -0 "$$" 2>/dev/null; do
      s=$(($(date +%s) - t0))
      note=""
      if [ -n "$log" ]; then note=$(progress_note "$log"); fi
      printf '   ... %s: %dm%02ds%s\n' "$what" $((s / 60)) $((s % 60)) "${note:+, $note}"
    done
  ) &
  progress_pid=$!
}
progress_stop() {
  [ -n "$progress_pid" ] || return 0
  kill "$progress_pid" 2>/dev/null
  wait "$progress_pid" 2>/dev/null || true
  progress_pid=""
}
