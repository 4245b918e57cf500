#!/usr/bin/env bash
# ampflash.exe ports, probe and pack under Wine, all in one Wine session with
# COM3 on `ampflash-sim --pty` (com_port_test.sh):
# - ports and ports --json show COM3 under Windows's own number, where the
#   fact came from, and what is not known of it;
# - probe --port COM3 gets the simulator's answer (exit 0) and traces the
#   bytes it sent and got; probe --port COM4
#   (no such port) gives Windows's reason and exit 10, as on Linux;
# - pack makes the file Linux's ampflash pack makes of the same programs,
#   byte for byte, into a file and onto standard output (random programs:
#   line ends among their bytes); a pack into a folder that does not exist
#   gives Windows's reason and exit 1.
#   cli_ports_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's) AMPFLASH.EXE
set -euo pipefail
prefix=$1 sim=$2 host_ampflash=$3 exe=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
windows_path() { echo "Z:${1//\//\\}"; }
# A file of the run, its CRs dropped (the console's line ends).
out() { tr -d '\r' <"$work/$1"; }
expect_in() {  # expect_in FILE TEXT
  out "$1" | grep -qF -- "$2" || fail "$1 lacks '$2': $(out "$1")"
}
expect_status() {  # expect_status NAME STATUS
  local got
  got=$(out "$1.rc" 2>/dev/null | tr -d ' ') || got="nothing (the step did not run: $(out cmd.out))"
  [ "$got" = "$2" ] || fail "$1 exited $got, not $2: $(out "$1.out") $(out "$1.err")"
}

head -c 3000 /dev/urandom >"$work/display.bin"
head -c 2148 /dev/urandom >"$work/control.bin"
head -c 4113 /dev/urandom >"$work/decoder.bin"
inputs=(--model PX-K4200LM --title WINEPACK)
for program in display control decoder; do
  inputs+=("--$program" "$(windows_path "$work/$program.bin")")
done
"$host_ampflash" pack --model PX-K4200LM --title WINEPACK --display "$work/display.bin" \
  --control "$work/control.bin" --decoder "$work/decoder.bin" -o "$work/linux.bin" >/dev/null

# One batch file: each step's output, errors and exit status in files of
# their own ("> F" before the command: "echo 0> F" would redirect handle 0).
w=$(windows_path "$work")
{
  echo "@echo off"
  step() {  # step NAME ARG...
    local name=$1
    shift
    echo "\"$(windows_path "$exe")\" $* >\"$w\\$name.out\" 2>\"$w\\$name.err\""
    echo ">\"$w\\$name.rc\" echo %ERRORLEVEL%"
  }
  step ports ports
  step ports_json ports --json
  step probe3 probe --port COM3 --trace "\"$w\\probe3.trace\""
  step probe4 probe --port COM4
  step pack pack "${inputs[*]}" -o "\"$w\\windows.bin\""
  step pack_stdout pack "${inputs[*]}" -o -
  step pack_nofolder pack "${inputs[*]}" -o "\"$w\\no-such-folder\\UPD.BIN\""
} | sed 's/$/\r/' >"$work/steps.bat"
# pack -o - puts the file on standard output: pack_stdout.out is the file.

began=$(date +%s%N)
# cmd's own status is its last step's; each step's is checked below.
"$here/com_port_test.sh" "$prefix" "$sim" cmd /c "$w\\steps.bat" >"$work/cmd.out" 2>&1 || true
took_ms=$((($(date +%s%N) - began) / 1000000))

expect_status ports 0
expect_in ports.out "Serial ports:"
out ports.out | grep -qE '^  \\\\\.\\COM3 +COM3  named only in HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM \(SetupAPI does not list it\): driver and USB ids not known$' ||
  fail "ports lacks COM3 as the registry names it: $(out ports.out)"
expect_in ports.out "COM ports (Windows's own numbers):"
out ports.out | grep -qE '^  COM3  \\\\\.\\COM3 +windows, present$' || fail "ports lacks COM3's number: $(out ports.out)"
out ports.out | grep -qE '^  COM4  - +no device$' || fail "ports has a COM4: $(out ports.out)"

expect_status ports_json 0
(cd "$work" && /usr/bin/python3 - <<'PY') || fail "ports --json: $(out ports_json.out)"
import json
root = json.load(open("ports_json.out"))
com3 = [p for p in root["ports"] if p["name"] == "COM3"]
assert len(com3) == 1, root["ports"]
p = com3[0]
assert p["device"] == "\\\\.\\COM3" and p["com"] == ["COM3"] and p["present"], p
assert p["driver"] is None and p["usb"] is None and p["friendly_name"] is None, p
assert p["by_id"] == [] and p["console"] is False and p["kind"] == "on-board", p
numbers = {c["port"]: c for c in root["com"]}
assert sorted(numbers) == ["COM1", "COM2", "COM3", "COM4"], numbers
assert numbers["COM3"]["source"] == "windows" and numbers["COM3"]["device"] == "\\\\.\\COM3", numbers["COM3"]
assert numbers["COM4"]["source"] == "none" and numbers["COM4"]["device"] is None, numbers["COM4"]
assert root["numbers_file"] is None and root["ports_without_uart"] == 0, root
PY

expect_status probe3 0
expect_in probe3.out "port:        COM3 -> COM3"
expect_in probe3.out "line:        8N1, no flow control, DTR and RTS on"
expect_in probe3.out "57600 bps:   answered 3 of 3"
expect_in probe3.out "verdict:     the amplifier answers at 57600 bps"
# The trace has the bytes of kernel32's COM port, as of a port of our own.
for line in "open   COM3" "line   57600 8N1" ">  00" "<  00" "close"; do expect_in probe3.trace "$line"; done
expect_status probe4 10
expect_in probe4.out "verdict:     the port could not be opened: COM4: File not found (Windows error 2)"

expect_status pack 0
expect_in pack.out "PX-K4200LM (file type 1), $(stat -c %s "$work/linux.bin") bytes"
cmp -s "$work/linux.bin" "$work/windows.bin" || fail "the file packed under Wine differs from Linux's"
expect_status pack_stdout 0
cmp -s "$work/linux.bin" "$work/pack_stdout.out" || fail "the file packed onto standard output differs from Linux's"
expect_status pack_nofolder 1
expect_in pack_nofolder.err "(Windows error 3)"
[ ! -e "$work/no-such-folder" ] || fail "pack made the missing folder"

echo "cli_ports_test.sh: ports, probe and pack under Wine: ${took_ms} ms (seven runs, with the simulator's start)"
[ "$failures" -eq 0 ]
