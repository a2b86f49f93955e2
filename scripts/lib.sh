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
