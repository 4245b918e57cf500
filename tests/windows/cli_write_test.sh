#!/usr/bin/env bash
# ampflash.exe write under Wine:
# - on COM4, which names nothing: the window's box, Windows's reason, a
#   failed exit, and both programs untouched;
# - an update file holding CONTROL and DECODER through COM3, mapped to
#   `ampflash-sim --pty` (com_port_test.sh): exit 0, and the simulator's
#   flash holds each program followed by erased bytes. With --trace: the
#   trace holds the line's bytes and changes in the order the exchanges make
#   them, and the same lines (trace_lines.awk) as Linux's ampflash writes for
#   the same update on a simulator of its own, run meanwhile.
#   cli_write_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
. "$(dirname "$0")/exe_test_setup.sh"
. "$here/sim_com.sh"
pack_update

# A COM port that does not exist.
status=0
"$here/wine_run.sh" "$prefix" "$exe" write "$file" --port COM4 --only control,decoder \
  >"$work/missing.out" 2>"$work/missing.err" || status=$?
[ "$status" -ne 0 ] || fail "write on COM4 exited 0"
expect_in "$work/missing.err" "RS232-C ERROR !: Can Not Open Com Port"
expect_in "$work/missing.err" "COM4: File not found (Windows error 2)"
expect_in "$work/missing.err" "CONTROL: untouched"
expect_in "$work/missing.err" "DECODER: untouched"

# The same update by Linux's ampflash on a simulator of its own, meanwhile:
# its trace is what the Windows one must match.
"$sim" --pty >"$work/linux-sim.out" 2>&1 &
pids+=($!)
linux_pty=
for _ in $(seq 100); do
  linux_pty=$(sed -n 's/^ampflash-sim: pseudo-terminal //p' "$work/linux-sim.out")
  [ -n "$linux_pty" ] && break
  sleep 0.1
done
[ -n "$linux_pty" ] || { echo "cli_write_test.sh: no pty from $sim: $(cat "$work/linux-sim.out")" >&2; exit 1; }
"$host_ampflash" write "$work/UPD.BIN" --port "$linux_pty" --only control,decoder --trace "$work/linux.trace" \
  >"$work/linux-write.out" 2>&1 &
linux_write=$!

# CONTROL and DECODER through COM3.
mkdir "$work/dump"
began=$(date +%s%N)
status=0
AMPFLASH_SIM_DUMP=$work/dump "$here/com_port_test.sh" "$prefix" "$sim" "$exe" write "$file" --port COM3 \
  --only control,decoder --trace "Z:${work//\//\\}\\windows.trace" >"$work/write.out" 2>"$work/write.err" || status=$?
took_ms=$((($(date +%s%N) - began) / 1000000))
[ "$status" -eq 0 ] || fail "write on COM3 exited $status: $(cat "$work/write.out" "$work/write.err")"
expect_in "$work/write.err" "Firmware update completed !"
for program in control decoder; do
  flash_compare "$work/$program.bin" "$work/dump/$program.bin" "$program"
done
# The trace: the line's first changes and bytes as the CONTROL sequence makes
# them (the firmware's 0x00 at 57600, "WriteCont\n" and the DISPLAY CPU's
# name, the boot ROM's 0x00 at 19200, the erase 0x55 and its 0xAA, the write
# program's size echoed), then the same lines as Linux's.
awk -f "$here/trace_lines.awk" "$work/windows.trace" >"$work/windows.lines" 2>&1 ||
  fail "no trace from ampflash.exe: $(cat "$work/windows.lines")"
cat >"$work/first.lines" <<'EOF'
step   control adjust-baud-rate  Adjusting baud rate ...
open   DEVICE
line   57600 8N1
dtr    on
rts    on
dtr    on
purge  rx tx
>  00
<  00
step   control negotiate  Negociating to DISPLAY CPU ...
>  57 72 69 74 65 43 6F 6E 74 0A
<  44 49 53 50 0A
step   control adjust-baud-rate  Adjusting baud rate ...
close
open   DEVICE
line   19200 8N1
dtr    on
rts    on
dtr    on
purge  rx tx
>  00
<  00
step   control erase-flash  Erasing flash memory ...
>  55
<  AA
step   control load-write-program  Loading flash write program ...
>  02 E2
<  02 E2
EOF
head -n "$(wc -l <"$work/first.lines")" "$work/windows.lines" | diff "$work/first.lines" - >"$work/first.diff" ||
  fail "the trace of ampflash.exe does not start as the exchanges do: $(cat "$work/first.diff")"
status=0
wait "$linux_write" || status=$?
[ "$status" -eq 0 ] || fail "Linux's write exited $status: $(cat "$work/linux-write.out")"
awk -f "$here/trace_lines.awk" "$work/linux.trace" >"$work/linux.lines"
diff "$work/linux.lines" "$work/windows.lines" >"$work/trace.diff" ||
  fail "the traces of Linux and Windows differ (< Linux, > Windows): $(head -20 "$work/trace.diff")"

echo "cli_write_test.sh: write of CONTROL and DECODER through COM3 under Wine: ${took_ms} ms (with the simulator's start)"

[ "$failures" -eq 0 ]
