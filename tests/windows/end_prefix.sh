#!/usr/bin/env bash
# Ends the Wine server of the run's prefix (wine_prefix.sh): end_prefix.sh PREFIX
set -euo pipefail
WINEPREFIX=$1 /usr/lib/wine/wineserver -k 2>/dev/null || true
