#!/usr/bin/env bash
# A fresh Wine prefix for one run of the Windows tests, with its Wine server
# kept running until end_prefix.sh: wine_prefix.sh PREFIX
#
# COM3 is the host path PREFIX/com3-line, which the COM port test points at
# its simulator's pseudo-terminal; COM2 and COM4 name nothing. Wine gives any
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
ln -sfn /dev/null "$prefix/com3-line"
"$WINE" wineboot -i >/dev/null 2>&1
"$WINE" reg add 'HKLM\Software\Wine\Ports' /v COM3 /t REG_SZ /d "$prefix/com3-line" /f >/dev/null 2>&1
# No X display here: Wine's null display driver lets a program make windows
# that are never shown (ampflash.exe's hidden form) instead of none at all.
"$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
"$WINESERVER" -w

# One server for the whole run, its messages in a log of their own; its
# device manager makes the COM names as it starts.
"$WINESERVER" -p 2>>"$prefix/wineserver.log"
"$WINE" cmd /c exit >/dev/null 2>&1
# On a loaded machine the device manager may not have made them yet: wait
# for COM3 (made with the others) up to 20 s before taking any away.
for _ in $(seq 40); do
  [ "$(readlink "$prefix/dosdevices/com3" 2>/dev/null)" = "$prefix/com3-line" ] && break
  sleep 0.5
done
for link in "$prefix"/dosdevices/com*; do
  case "$(readlink "$link")" in
    /dev/tty*) rm -f "$link" ;;
  esac
done
for n in 1 2 4; do
  if [ -L "$prefix/dosdevices/com$n" ]; then
    echo "wine_prefix.sh: COM$n maps to $(readlink "$prefix/dosdevices/com$n")" >&2
    exit 1
  fi
done
[ "$(readlink "$prefix/dosdevices/com3")" = "$prefix/com3-line" ] || {
  echo "wine_prefix.sh: COM3 is not $prefix/com3-line: $(ls -l "$prefix/dosdevices")" >&2
  exit 1
}
echo "wine_prefix.sh: $prefix ready; $(ls "$prefix/dosdevices" | tr '\n' ' ')"
