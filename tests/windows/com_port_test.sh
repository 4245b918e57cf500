#!/usr/bin/env bash
# The port class on a COM port of Windows: COM3 of the run's Wine prefix is
# pointed at a new `ampflash-sim --pty`, a second simulator serves RFC 2217 on
# 127.0.0.1 (AMPFLASH_TEST_RFC2217), then the test program runs under Wine,
# with pty_modem_lines.so preloaded (a pty has no DTR for the port class to set).
#   com_port_test.sh PREFIX AMPFLASH-SIM PROGRAM.exe [ARG...]
set -euo pipefail
prefix=$1 sim=$2
shift 2
[ -x "$sim" ] || { echo "com_port_test.sh: $sim missing: build the Linux programs first (./run test does)" >&2; exit 1; }

pty_out=$(mktemp)
tcp_out=$(mktemp)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -f "$pty_out" "$tcp_out"
}
trap finish EXIT
# AMPFLASH_SIM_DUMP=DIR: the pty's amplifier dumps its flash there.
"$sim" --pty ${AMPFLASH_SIM_DUMP:+--dump "$AMPFLASH_SIM_DUMP"} >"$pty_out" 2>&1 &
pids+=($!)
"$sim" --listen 127.0.0.1:0 >"$tcp_out" 2>&1 &
pids+=($!)

# The simulator's first line: "WHAT VALUE" from FILE, 10 s at most.
first_line() {  # first_line FILE SED-EXPRESSION
  local value=
  for _ in $(seq 100); do
    value=$(sed -n "$2" "$1")
    [ -n "$value" ] && break
    sleep 0.1
  done
  [ -n "$value" ] || { echo "com_port_test.sh: nothing from $sim: $(cat "$1")" >&2; exit 1; }
  echo "$value"
}
pty=$(first_line "$pty_out" 's/^ampflash-sim: pseudo-terminal //p')
address=$(first_line "$tcp_out" 's/^ampflash-sim: listening on \([^ ]*\) .*/\1/p')
[ -n "$pty" ] && [ -n "$address" ] || exit 1
ln -sfn "$pty" "$prefix/com3-line"
# Never the console: COM1 and COM4 must name nothing (wine_prefix.sh).
for n in 1 4; do
  [ -L "$prefix/dosdevices/com$n" ] && { echo "com_port_test.sh: COM$n maps to $(readlink "$prefix/dosdevices/com$n")" >&2; exit 1; }
done

# The pty's modem lines in memory, so that the port class can set DTR.
export LD_PRELOAD=$prefix/pty_modem_lines.so
export WINEPREFIX=$prefix WINEDEBUG=-all AMPFLASH_TEST_RFC2217="rfc2217://$address"
/usr/lib/wine/wine64 "$@"
