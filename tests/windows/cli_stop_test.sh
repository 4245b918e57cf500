#!/usr/bin/env bash
# Ctrl-C of ampflash.exe write under Wine, on a terminal: script(1) gives the
# program a pseudo-terminal for its console, and SIGINT sent to the Wine
# process (this script started it) reaches the program's console control
# handler as a Ctrl-C. The run stops between two exchanges with the same
# lines as on Linux and exit 130; the run its advice names (--only ...)
# then leaves both flashes right. Then two units at once (COM5 and COM6),
# the Ctrl-C given to the run's process and each unit's as Windows's console
# gives it to every process on it: every unit ends interrupted, the run exits
# 130, and --retry-failed with its report leaves both flashes right. The
# simulators are sim_com.sh's.
#
# The SIGINT goes to a thread of the Wine process other than its first: Wine
# runs the console's Ctrl-C on a thread of its own whichever thread the
# signal lands on, but a signal that lands on the thread waiting in a COM
# port read ends that read early (no bytes: "No response from CPU"). A ^C
# typed at the terminal, or kill(1) on the process, lands there in most runs.
# Windows itself sends no signal: the console calls the handler on a new
# thread and no read is cut short.
#   cli_stop_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
. "$(dirname "$0")/exe_test_setup.sh"
. "$here/sim_com.sh"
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

# ctrl_c PID: the console's Ctrl-C to the Wine process PID, as SIGINT to a
# thread of it other than its first (see above).
ctrl_c() {
  local other
  other=$(ls "/proc/$1/task" | grep -vx "$1" | head -1)
  [ -n "$other" ] || { fail "the Wine process $1 has no second thread"; return; }
  (cd / && /usr/bin/python3 -c 'import ctypes, signal, sys
tgkill = 234  # x86_64
libc = ctypes.CDLL(None, use_errno=True)
sys.exit(libc.syscall(tgkill, int(sys.argv[1]), int(sys.argv[2]), signal.SIGINT) != 0)' "$1" "$other") ||
    fail "SIGINT to thread $other of $1 was refused"
}
# Runs ARG... on a terminal (script(1)) under Wine, its console in FILE, the
# PID of its Wine process in FILE.pid (the shell script(1) starts writes its
# PID and becomes Wine, SIGINT restored: a job started by a script inherits
# it ignored). Sets script_pid.
on_terminal() {  # on_terminal FILE ARG...
  local tty=$1
  shift
  script -qec "echo \$\$ >'$tty.pid'; exec /usr/bin/python3 -c 'import os,signal,sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' /usr/lib/wine/wine64 $*" \
    /dev/null >"$tty" 2>&1 </dev/null &
  script_pid=$!
  pids+=("$script_pid")
}

map_sim 5
pack_update
export LD_PRELOAD=$prefix/pty_modem_lines.so WINEPREFIX=$prefix WINEDEBUG=-all

began=$(date +%s%N)
status=0
on_terminal "$work/stop.tty" "'$exe'" write "'$file'" --port COM5 --only control,decoder
for _ in $(seq $((step_wait_s * 10))); do
  console_text "$work/stop.tty" | grep -qF "Loading flash write program" && break
  sleep 0.1
done
expect_in "$work/stop.tty" "Loading flash write program"
ctrl_c "$(cat "$work/stop.tty.pid")"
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
compare_flashes 5

# Two units at once. Windows gives a console's Ctrl-C to every process on
# the console: here it goes to the run's process and to each unit's.
rm -f "$work"/dump5/*.bin
map_sim 5 --log "$work/log5"
map_sim 6 --log "$work/log6"
report="Z:${work//\//\\}\\stop.json"
began=$(date +%s%N)
status=0
# Each unit waits for its amplifier to restart after the stop, so that the
# retry finds it listening again.
on_terminal "$work/units.tty" "'$exe'" write "'$file'" --port COM5 --port COM6 --only control,decoder \
  --report "'$report'"
for _ in $(seq $((step_wait_s * 10))); do
  grep -qs "control program started" "$work/log5" && grep -qs "control program started" "$work/log6" && break
  sleep 0.1
done
run_pid=$(cat "$work/units.tty.pid")
# Wine shows a process's Windows command line as its own: each unit's names
# the copy it inherited.
unit_pids=$(grep -l -a 'inherited[-]handle' /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3 || true)
[ "$(echo $unit_pids | wc -w)" -eq 2 ] || fail "not two unit processes: '$unit_pids'"
for pid in $run_pid $unit_pids; do ctrl_c "$pid"; done
wait "$script_pid" || status=$?
echo "cli_stop_test.sh: two units and their stop: $((($(date +%s%N) - began) / 1000000)) ms"
[ "$status" -eq 130 ] || fail "the stopped write of two units exited $status, not 130: $(console_text "$work/units.tty")"
(cd / && /usr/bin/python3 - "$work/stop.json" >"$work/ends.txt" 2>&1) <<'PY' || fail "report: $(cat "$work/ends.txt")"
import json, sys
for u in json.load(open(sys.argv[1]))["units"]:
    print(u["unit"], u["end"], ",".join(u["must_include"]))
PY
for n in 5 6; do
  # Each stops where the Ctrl-C finds it: CONTROL is small, and may be written by then.
  grep -q "^COM$n interrupted [a-z]" "$work/ends.txt" || fail "COM$n was not interrupted: $(cat "$work/ends.txt")"
done
# What each still needs, from the report.
status=0
/usr/lib/wine/wine64 "$exe" write --retry-failed "$report" --no-wait >"$work/retry.out" 2>"$work/retry.err" || status=$?
[ "$status" -eq 0 ] || fail "the retry exited $status: $(cat "$work/retry.out" "$work/retry.err")"
compare_flashes 5 6
[ "$failures" -eq 0 ]
