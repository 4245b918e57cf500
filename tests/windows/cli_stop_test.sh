#!/usr/bin/env bash
# Ctrl-C of ampflash.exe write under Wine, on a terminal: script(1) gives the
# program a pseudo-terminal for its console, and SIGINT sent to the Wine
# process (this script started it) reaches the program's console control
# handler as a Ctrl-C. The run stops between two exchanges with the same
# lines as on Linux and exit 130; the run its advice names (--only ...)
# then leaves both flashes right. COM5 is the simulator (sim_com.sh).
#   cli_stop_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
set -euo pipefail
prefix=$1 sim=$2 host_ampflash=$3 exe=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/flash_compare.sh"
. "$here/sim_com.sh"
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
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks '$2': $(tr '\r' '\n' <"$1")"
}
# Seconds to wait for the run to reach the step the stop is sent in.
step_wait_s=60

map_sim 5
pack_update
export LD_PRELOAD=$prefix/pty_modem_lines.so WINEPREFIX=$prefix WINEDEBUG=-all

# The shell script(1) starts writes its PID and becomes Wine (SIGINT
# restored: a job started by a script inherits it ignored).
began=$(date +%s%N)
status=0
script -qec "echo \$\$ >'$work/pid'; exec /usr/bin/python3 -c 'import os,signal,sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' /usr/lib/wine/wine64 '$exe' write '$file' --port COM5 --only control,decoder" \
  /dev/null >"$work/stop.tty" 2>&1 </dev/null &
script_pid=$!
pids+=("$script_pid")
for _ in $(seq $((step_wait_s * 10))); do
  grep -qF "Loading flash write program" "$work/stop.tty" && break
  sleep 0.1
done
grep -qF "Loading flash write program" "$work/stop.tty" || fail "the run did not get to the CONTROL flash: $(tr '\r' '\n' <"$work/stop.tty")"
kill -INT "$(cat "$work/pid")"
wait "$script_pid" || status=$?
echo "cli_stop_test.sh: the run and its stop: $((($(date +%s%N) - began) / 1000000)) ms"
[ "$status" -eq 130 ] || fail "the stopped write exited $status, not 130"
expect_in "$work/stop.tty" "ampflash write: Ctrl-C: stopping at the next point between two exchanges (a second Ctrl-C ends at once)"
expect_in "$work/stop.tty" "Stopped on "
expect_in "$work/stop.tty" "CONTROL: "
expect_in "$work/stop.tty" "DECODER: untouched"
advice=$(tr '\r' '\n' <"$work/stop.tty" | sed -n 's/^A new run must include .* (\(--only [a-z,]*\))\.$/\1/p')
[ -n "$advice" ] || fail "no advice for a new run: $(tr '\r' '\n' <"$work/stop.tty")"

# The run the advice names.
status=0
# shellcheck disable=SC2086  # the advice is an option and its value
/usr/lib/wine/wine64 "$exe" write "$file" --port COM5 $advice >"$work/again.out" 2>"$work/again.err" || status=$?
[ "$status" -eq 0 ] || fail "the advised run ($advice) exited $status: $(cat "$work/again.out" "$work/again.err")"
for program in control decoder; do
  flash_compare "$work/$program.bin" "$work/dump5/$program.bin" "$program"
done
[ "$failures" -eq 0 ]
