# Sourced first by the Wine tests of ampflash.exe, which all take
#   TEST.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
# Sets prefix, sim, host_ampflash, exe and here; makes $work, which ends with
# the test, as do the processes whose PIDs the test adds to pids; counts
# failures (fail, and expect_in, which a test may define again for its
# console's text).
set -euo pipefail
prefix=$1 sim=$2 host_ampflash=$3 exe=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/flash_compare.sh"
work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # expect_in FILE TEXT
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks '$2': $(cat "$1")"
}
