#!/usr/bin/env bash
# Ctrl-C of ampflash.exe write under Wine, on a terminal: script(1) gives the
# program a pseudo-terminal for its console, and SIGINT sent to the Wine
# process (this script started it) reaches the program's console control
# handler as a Ctrl-C. The run stops between two exchanges with the same
# lines as on Linux and exit 130; the run its advice names (--only ...)
# then leaves both flashes right. COM5 is the simulator (sim_com.sh).
#
# The SIGINT goes to a thread of the Wine process other than its first: Wine
# runs the console's Ctrl-C on a thread of its own whichever thread the
# signal lands on, but a signal that lands on the thread waiting in a COM
# port read ends that read early (no bytes: "No response from CPU"). A ^C
# typed at the terminal, or kill(1) on the process, lands there in most runs.
# Windows itself sends no signal: the console calls the handler on a new
# thread and no read is cut short.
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
# What the console showed, as one line of text: Wine draws its console on
# the terminal with escape sequences (a blank as "erase, move right") and
# breaks lines at the terminal's width.
console_text() {
  perl -0pe 's/\e\[(\d+)C/" " x $1/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/[\r\n]//g' "$1"
}
expect_in() {  # expect_in FILE TEXT
  console_text "$1" | grep -qF -- "$2" || fail "$(basename "$1") lacks '$2': $(console_text "$1")"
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
  console_text "$work/stop.tty" | grep -qF "Loading flash write program" && break
  sleep 0.1
done
expect_in "$work/stop.tty" "Loading flash write program"
wine_pid=$(cat "$work/pid")
other=$(ls "/proc/$wine_pid/task" | grep -vx "$wine_pid" | head -1)
[ -n "$other" ] || fail "the Wine process $wine_pid has no second thread"
(cd / && /usr/bin/python3 -c 'import ctypes, signal, sys
tgkill = 234  # x86_64
libc = ctypes.CDLL(None, use_errno=True)
sys.exit(libc.syscall(tgkill, int(sys.argv[1]), int(sys.argv[2]), signal.SIGINT) != 0)' "$wine_pid" "$other") ||
  fail "SIGINT to thread $other of $wine_pid was refused"
wait "$script_pid" || status=$?
echo "cli_stop_test.sh: the run and its stop: $((($(date +%s%N) - began) / 1000000)) ms"
[ "$status" -eq 130 ] || fail "the stopped write exited $status, not 130"
expect_in "$work/stop.tty" "ampflash write: Ctrl-C: stopping at the next point between two exchanges (a second Ctrl-C ends at once)"
expect_in "$work/stop.tty" "Stopped on SIGINT in CONTROL"
expect_in "$work/stop.tty" "CONTROL: "
expect_in "$work/stop.tty" "DECODER: untouched"
advice=$(console_text "$work/stop.tty" | grep -o 'A new run must include [A-Z a-z]* (--only [a-z,]*)' |
  sed 's/.*(\(--only [a-z,]*\))/\1/' || true)
[ -n "$advice" ] || fail "no advice for a new run: $(console_text "$work/stop.tty")"

# The run the advice names.
status=0
# shellcheck disable=SC2086  # the advice is an option and its value
/usr/lib/wine/wine64 "$exe" write "$file" --port COM5 $advice --no-wait >"$work/again.out" 2>"$work/again.err" || status=$?
[ "$status" -eq 0 ] || fail "the advised run ($advice) exited $status: $(cat "$work/again.out" "$work/again.err")"
end_sims
for program in control decoder; do
  flash_compare "$work/$program.bin" "$work/dump5/$program.bin" "$program"
done
[ "$failures" -eq 0 ]
