# Shared by the benches that compare curl, orvik-dispatch and the real app's page; source it,
# then call dispatch_app_bench <name> <seconds for the GUI> <script.mjs>. ORVIK_BENCH_APP=0
# leaves the app out; ORVIK_DISPATCH and ORVIK_APP override the binaries.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
dispatch="${ORVIK_DISPATCH:-$root/build/tools/orvik-dispatch}"
app="${ORVIK_APP:-$root/build/src/app/orvik}"

dispatch_app_bench() {  # <name> <seconds> <script.mjs>
  [ -x "$dispatch" ] || { echo "no orvik-dispatch at $dispatch"; return 1; }
  command -v curl >/dev/null || { echo "curl is needed"; return 1; }
  if [ "${ORVIK_BENCH_APP:-1}" = 1 ] && [ -x "$app" ]; then
    . "$root/tests/e2e/lib.sh"
    gui_need_app "$root/tests/e2e" || return 1  # the WebDriver module's packages
    gui_start "$1" "$2"
    # The app is the WebDriver server's child: its memory is read there.
    ORVIK_DISPATCH="$dispatch" ORVIK_APP="$app" ORVIK_BENCH_PORT="$port" ORVIK_BENCH_DRIVER_PID="${gui_pids[-1]}" \
      node "$here/$3"
  else
    ORVIK_DISPATCH="$dispatch" node "$here/$3"
  fi
}
