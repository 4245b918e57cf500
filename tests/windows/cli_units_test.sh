#!/usr/bin/env bash
# ampflash.exe on COM ports above the window's four, under Wine: COM5 and
# COM6 of the run's prefix (wine_prefix.sh) each mapped to an
# `ampflash-sim --pty` of its own, COM9 naming nothing.
# - --port COM5, one unit: exit 0, the flash compared;
# - --port COM9: Windows's reason, a failed exit;
# - many units at once (CreateProcess): CONTROL and DECODER on COM5 and
#   COM6, and COM9 failing with Windows's reason while the others complete;
#   the report says so and both flashes are compared.
#   cli_units_test.sh PREFIX AMPFLASH-SIM AMPFLASH (Linux's, to pack the file) AMPFLASH.EXE
. "$(dirname "$0")/exe_test_setup.sh"
. "$here/sim_com.sh"
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

map_sim 5
[ -L "$prefix/dosdevices/com9" ] && { echo "cli_units_test.sh: COM9 maps to something" >&2; exit 1; }

pack_update
# The pty's modem lines in memory, so that the port class can set DTR.
export LD_PRELOAD=$prefix/pty_modem_lines.so WINEPREFIX=$prefix WINEDEBUG=-all
wine=/usr/lib/wine/wine64

# One unit on COM5, given directly.
began=$(date +%s%N)
status=0
"$wine" "$exe" write "$file" --port COM5 --only control,decoder --no-wait >"$work/com5.out" 2>"$work/com5.err" ||
  status=$?
echo "cli_units_test.sh: --port COM5: $(ms_since "$began") ms"
[ "$status" -eq 0 ] || fail "write on COM5 exited $status: $(cat "$work/com5.out" "$work/com5.err")"
expect_in "$work/com5.err" "Firmware update completed !"
compare_flashes 5

# COM9 does not exist: Windows's reason, under its own name.
status=0
"$wine" "$exe" write "$file" --port COM9 --only control,decoder >"$work/com9.out" 2>"$work/com9.err" || status=$?
[ "$status" -ne 0 ] || fail "write on COM9 exited 0"
expect_in "$work/com9.err" "COM9: File not found (Windows error 2)"
expect_in "$work/com9.err" "CONTROL: untouched"

# A port Windows does not number at all: refused as a usage error.
status=0
"$wine" "$exe" write "$file" --port COM0 >"$work/com0.out" 2>"$work/com0.err" || status=$?
[ "$status" -eq 2 ] || fail "--port COM0 exited $status, not 2: $(cat "$work/com0.err")"
expect_in "$work/com0.err" "not 'COM0'"

# One port twice, in Windows's two spellings: refused before any unit starts.
status=0
"$wine" "$exe" write "$file" --port COM5 --port '\\.\com5' >"$work/twice.out" 2>"$work/twice.err" || status=$?
[ "$status" -eq 2 ] || fail "COM5 twice exited $status, not 2: $(cat "$work/twice.err")"
expect_in "$work/twice.err" "are the same port: each unit needs a port of its own"

# Three units at once, on new simulators.
rm -f "$work"/dump5/*.bin
map_sim 5
map_sim 6
report="Z:${work//\//\\}\\report.json"
began=$(date +%s%N)
status=0
"$wine" "$exe" write "$file" --port COM5 --port COM6 --port COM9 --only control,decoder --no-wait --report "$report" \
  >"$work/units.out" 2>"$work/units.err" || status=$?
echo "cli_units_test.sh: three units at once: $(ms_since "$began") ms"
[ "$status" -eq 1 ] || fail "the write on three units exited $status, not 1: $(cat "$work/units.out" "$work/units.err")"
(cd / && /usr/bin/python3 - "$work/report.json" >"$work/ends.txt" 2>&1) <<'PY' || fail "report: $(cat "$work/ends.txt")"
import json, sys
report = json.load(open(sys.argv[1]))
for u in report["units"]:
    reason = u["reason"] or {}
    print(u["unit"], u["end"], u["exit"], json.dumps(reason))
PY
grep -q '^COM5 completed 0 ' "$work/ends.txt" || fail "COM5 did not complete: $(cat "$work/ends.txt")"
grep -q '^COM6 completed 0 ' "$work/ends.txt" || fail "COM6 did not complete: $(cat "$work/ends.txt")"
grep '^COM9 failed ' "$work/ends.txt" | grep -qF 'File not found (Windows error 2)' ||
  fail "COM9 did not fail with Windows's reason: $(cat "$work/ends.txt")"
expect_in "$work/units.out" "What is missing, on those units only: ampflash write --retry-failed"
compare_flashes 5 6
[ "$failures" -eq 0 ]
