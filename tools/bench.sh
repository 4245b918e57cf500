#!/usr/bin/env bash
# The line-time benchmark (./run bench builds first, then runs this).
#
#   tools/bench.sh [--rates 57600,38400,19200,9600] [--kib D,C,X] [--time NAME=MS ...] [--detail] [--units N]
#
# For each rate, a whole update run (DISPLAY, CONTROL, DECODER) of the real
# window code against build/ampflash-sim over RFC 2217 on 127.0.0.1, which
# paces the bytes at the line rate. Prints the wall time against the
# line-time model of the same run, the block transfer on its own, and the
# tool's CPU time per MiB sent. It prints figures and asserts nothing but
# the flash contents; a loaded machine shows in the ratios (see "load").
# With --units N: N simulators at once, all written by one `ampflash write`
# with N ports at the first rate (57600 by default): each unit's wall time
# against the model, and the CPU of ampflash and its unit processes.
# Then the whole run at 57600 over TLS (rfc2217s://) beside plain RFC 2217.
# Last, the command lines through `ampflash-sim --pty`, CONTROL and DECODER at
# 57600: Linux's ampflash, and Windows's ampflash.exe (build-win/) under Wine
# on COM3 of a Wine prefix of the bench's own, each one's wall time against
# the same model with its start-up (--version; Wine's start for the .exe)
# shown apart. Without Wine or the .exe the bench says so and goes on.
# First, the open time of an 8 MiB and a 1 GiB sparse update file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${AMPFLASH_BUILD_DIR:-$PWD/build}
for program in ampflash ampflash-bench ampflash-bench-files ampflash-sim; do
  if [ ! -x "$BUILD/$program" ]; then
    echo "bench: $BUILD/$program is missing (./run build; the bench needs libbenchmark-dev to be configured)" >&2
    exit 1
  fi
done
WINDOWS_BUILD=${AMPFLASH_WINDOWS_BUILD_DIR:-$PWD/build-win}
WINE=/usr/lib/wine/wine64
windows=()
case " $* " in
  *" --units "*) ;;  # many units: Linux's write only
  *)
    if [ ! -x "$WINE" ]; then
      windows=(--no-windows "Wine is not installed ($WINE missing; ./run bench installs wine64)")
    elif [ ! -f "$WINDOWS_BUILD/ampflash.exe" ]; then
      windows=(--no-windows "$WINDOWS_BUILD/ampflash.exe is missing (./run bench builds it)")
    else
      prefix=$WINDOWS_BUILD/bench-wine-prefix
      echo "bench: making the Wine prefix $prefix (about 20 s)" >&2
      trap 'tests/windows/end_prefix.sh "$prefix"' EXIT
      if tests/windows/wine_prefix.sh "$prefix" >/dev/null 2>"$WINDOWS_BUILD/bench-wine-prefix.log"; then
        windows=(--windows "$WINDOWS_BUILD/ampflash.exe" --wine-prefix "$prefix")
      else
        windows=(--no-windows "the Wine prefix could not be made: $(tail -1 "$WINDOWS_BUILD/bench-wine-prefix.log")")
      fi
    fi
    ;;
esac
"$BUILD/ampflash-bench-files"
"$BUILD/ampflash-bench" --sim "$BUILD/ampflash-sim" "$@" "${windows[@]}"
