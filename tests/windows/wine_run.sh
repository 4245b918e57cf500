#!/usr/bin/env bash
# Runs a Windows test program under Wine in the run's prefix (wine_prefix.sh):
#   wine_run.sh PREFIX PROGRAM.exe [ARG...]
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all
exec /usr/lib/wine/wine64 "$@"
