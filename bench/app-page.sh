# Shared by the benches that drive the real app's page alone (a test build, under Xvfb); source
# it, then call app_page_bench <name> <first display> <script.mjs>: the script runs with the
# app (ORVIK_APP overrides it), the WebDriver server's port and its process id (the app and its
# web processes are its children, their memory read there). The Xvfb display is the first free
# one from <first display> on, or from ORVIK_BENCH_DISPLAY: benches started at the same moment
# are given apart numbers, as they could both find the same one free.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
app="${ORVIK_APP:-$root/build/src/app/orvik}"

app_page_bench() {  # <name> <first display> <script.mjs>
  . "$root/tests/e2e/lib.sh"
  gui_need_app "$root/tests/e2e" || return 1  # the WebDriver module's packages
  gui_start "$1" "${ORVIK_BENCH_DISPLAY:-$2}"
  ORVIK_APP="$app" ORVIK_E2E_PORT="$port" ORVIK_E2E_DRIVER_PID="${gui_pids[1]}" node "$here/$3"
}
