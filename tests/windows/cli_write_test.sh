#!/usr/bin/env bash
# ampflash.exe write under Wine:
# - on COM4, which names nothing: the window's box, Windows's reason, a
#   failed exit, and both programs untouched;
# - an update file holding CONTROL and DECODER through COM3, mapped to
#   `ampflash-sim --pty` (com_port_test.sh): exit 0, and the simulator's
#   flash holds each program followed by erased bytes.
#   cli_write_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
set -euo pipefail
prefix=$1 sim=$2 host_ampflash=$3 exe=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/flash_compare.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # expect_in FILE TEXT
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks '$2': $(cat "$1")"
}

head -c 2148 /dev/urandom >"$work/control.bin"
head -c 4113 /dev/urandom >"$work/decoder.bin"
"$host_ampflash" pack --model PX-K4200LM --title WINE --control "$work/control.bin" \
  --decoder "$work/decoder.bin" -o "$work/UPD.BIN" >/dev/null
file="Z:${work//\//\\}\\UPD.BIN"

# A COM port that does not exist.
status=0
"$here/wine_run.sh" "$prefix" "$exe" write "$file" --port COM4 --only control,decoder \
  >"$work/missing.out" 2>"$work/missing.err" || status=$?
[ "$status" -ne 0 ] || fail "write on COM4 exited 0"
expect_in "$work/missing.err" "RS232-C ERROR !: Can Not Open Com Port"
expect_in "$work/missing.err" "COM4: File not found (Windows error 2)"
expect_in "$work/missing.err" "CONTROL: untouched"
expect_in "$work/missing.err" "DECODER: untouched"

# CONTROL and DECODER through COM3.
mkdir "$work/dump"
began=$(date +%s%N)
status=0
AMPFLASH_SIM_DUMP=$work/dump "$here/com_port_test.sh" "$prefix" "$sim" "$exe" write "$file" --port COM3 \
  --only control,decoder >"$work/write.out" 2>"$work/write.err" || status=$?
took_ms=$((($(date +%s%N) - began) / 1000000))
[ "$status" -eq 0 ] || fail "write on COM3 exited $status: $(cat "$work/write.out" "$work/write.err")"
expect_in "$work/write.err" "Firmware update completed !"
for program in control decoder; do
  flash_compare "$work/$program.bin" "$work/dump/$program.bin" "$program"
done
echo "cli_write_test.sh: write of CONTROL and DECODER through COM3 under Wine: ${took_ms} ms (with the simulator's start)"
[ "$failures" -eq 0 ]
