#!/usr/bin/env bash
# A fresh Wine prefix for one run of the Windows tests, with its Wine server
# kept running until end_prefix.sh: wine_prefix.sh PREFIX
#
# COM3 is the host path PREFIX/com3-line, which the COM port test points at
# its simulator's pseudo-terminal; COM5 and COM6 (PREFIX/com5-line, ...) are
# the same for the tests of ports above the window's four. COM1, COM2, COM4
# and COM9 name nothing. Wine gives any
# serial device of this machine it finds (/dev/ttyS0, here the kernel
# console) a COM name of its own: those names are taken away again, so that
# no test can open the console.
# Also builds PREFIX/pty_modem_lines.so (pty_modem_lines.c) for the COM test.
set -euo pipefail
prefix=$1
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINE" ] || { echo "wine_prefix.sh: $WINE missing (./run installs wine64)" >&2; exit 1; }

if [ -d "$prefix" ]; then
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$prefix"
fi
mkdir -p "$prefix"
cc -shared -fPIC -O2 -Wall -Wextra -o "$prefix/pty_modem_lines.so" "$here/pty_modem_lines.c" -ldl
mapped="3 5 6"
"$WINE" wineboot -i >/dev/null 2>&1
for n in $mapped; do
  ln -sfn /dev/null "$prefix/com$n-line"
  "$WINE" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$prefix/com$n-line" /f >/dev/null 2>&1
done
# No X display here: Wine's null display driver lets a program make windows
# that are never shown (ampflash.exe's hidden form) instead of none at all.
"$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
"$WINESERVER" -w

# One server for the whole run, its messages in a log of their own; its
# device manager makes the COM names as it starts.
"$WINESERVER" -p 2>>"$prefix/wineserver.log"
"$WINE" cmd /c exit >/dev/null 2>&1
# On a loaded machine the device manager may not have made them yet: wait
# for the mapped ones up to 20 s before taking any away.
for _ in $(seq 40); do
  made=0
  for n in $mapped; do
    [ "$(readlink "$prefix/dosdevices/com$n" 2>/dev/null)" = "$prefix/com$n-line" ] && made=$((made + 1))
  done
  [ "$made" -eq 3 ] && break
  sleep 0.5
done
for link in "$prefix"/dosdevices/com*; do
  case "$(readlink "$link")" in
    /dev/tty*) rm -f "$link" ;;
  esac
done
for n in 1 2 4 9; do
  if [ -L "$prefix/dosdevices/com$n" ]; then
    echo "wine_prefix.sh: COM$n maps to $(readlink "$prefix/dosdevices/com$n")" >&2
    exit 1
  fi
done
for n in $mapped; do
  [ "$(readlink "$prefix/dosdevices/com$n")" = "$prefix/com$n-line" ] || {
    echo "wine_prefix.sh: COM$n is not $prefix/com$n-line: $(ls -l "$prefix/dosdevices")" >&2
    exit 1
  }
done
echo "wine_prefix.sh: $prefix ready; $(ls "$prefix/dosdevices" | tr '\n' ' ')"
