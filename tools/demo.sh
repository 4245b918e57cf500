#!/usr/bin/env bash
# The demo: a full firmware update against the simulated amplifier.
#
#   tools/demo.sh [--window | --terminal]
#
# Builds a sample update file (build/ampflash pack, three sections of a few
# KiB of fixed data in which every byte value occurs), starts
# build/ampflash-sim as an RFC 2217 server on 127.0.0.1, and writes the file
# into it: in the window (build/ampflash-gui, COM1 pointed at the simulator)
# when a display is reachable and CI is not set, with `build/ampflash write`
# in the terminal otherwise. Then it stops the simulator, which dumps its
# flash memories, and compares each with its section followed by erased
# bytes (0xFF). Exit status 0 only when all three match.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${AMPFLASH_BUILD_DIR:-$ROOT/build}

mode=auto
case "${1:-}" in
  --window) mode=window ;;
  --terminal) mode=terminal ;;
  "") ;;
  *) echo "usage: tools/demo.sh [--window | --terminal]" >&2; exit 2 ;;
esac

for program in ampflash ampflash-sim ampflash-gui; do
  [ -x "$BUILD/$program" ] || { echo "demo: $BUILD/$program is missing; run ./run build" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-demo.XXXXXX")
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# pattern SEED SIZE: SIZE bytes of fixed data; each run of 256 bytes holds
# every byte value once (0xFF too, which RFC 2217 must double on the line).
pattern() {
  local seed=$1 size=$2 out='' c j
  for ((j = 0; j < size; j++)); do
    printf -v c '\\0%03o' $(((j * 167 + (j >> 8) * 29 + seed) & 255))
    out+=$c
  done
  printf '%b' "$out"
}

pattern 11 6144 >"$WORK/display.img"
pattern 73 5120 >"$WORK/control.img"
pattern 151 8192 >"$WORK/decoder.img"
SAMPLE=$WORK/SAMPLE.BIN
"$BUILD/ampflash" pack --model PX-K4200LM --title "ampflash demo update" \
  --display "$WORK/display.img" --control "$WORK/control.img" --decoder "$WORK/decoder.img" -o "$SAMPLE"

# The simulator on any free port; it names the port in its first line.
"$BUILD/ampflash-sim" --listen 127.0.0.1:0 --dump "$WORK/flash" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
source "$ROOT/tools/sim_port.sh"
PORT=$(sim_port "$WORK/sim.out" "$SIM_PID") || true
if [ -z "$PORT" ]; then
  echo "demo: the simulator did not start:" >&2
  cat "$WORK/sim.err" >&2
  exit 1
fi
URL=rfc2217://127.0.0.1:$PORT
echo "Simulated amplifier on $URL"

if [ "$mode" = auto ]; then
  mode=terminal
  if [ -z "${CI:-}" ] && [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
    mode=window
  fi
fi

status=0
if [ "$mode" = window ]; then
  echo "In the window: FILE SELECT, choose"
  echo "    $SAMPLE"
  echo "then START (COM1 is the simulator); QUIT when the completion box has closed."
  AMPFLASH_COM1=$URL "$BUILD/ampflash-gui" || status=$?
else
  echo "Writing $SAMPLE with: ampflash write SAMPLE.BIN --port $URL"
  "$BUILD/ampflash" write "$SAMPLE" --port "$URL" </dev/null || status=$?
fi

# The simulator dumps its flash memories on the way out.
kill "$SIM_PID"
wait "$SIM_PID" || true
SIM_PID=

# expect IMAGE SIZE: the section followed by 0xFF up to SIZE bytes.
expect() {
  cat "$1"
  head -c $(($2 - $(stat -c %s "$1"))) /dev/zero | tr '\0' '\377'
}
differ=()
for target in display control decoder; do
  dump=$WORK/flash/$target.bin
  if [ ! -f "$dump" ] || ! cmp -s <(expect "$WORK/$target.img" "$(stat -c %s "$dump")") "$dump"; then
    differ+=("$target")
  fi
done
if [ ${#differ[@]} -eq 0 ]; then
  echo "Flash check: DISPLAY, CONTROL and DECODER flash hold the sample file's sections, the rest erased (0xFF): match."
  rm -rf "$WORK"
  exit "$status"
fi
echo "Flash check: MISMATCH in ${differ[*]} (update exit status $status); files kept in $WORK" >&2
[ "$status" -ne 0 ] && exit "$status"
exit 1
