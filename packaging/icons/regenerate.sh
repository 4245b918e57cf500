#!/usr/bin/env bash
# Renders ampflash-gui.svg into the hicolor PNG sizes beside it (needs
# rsvg-convert, Debian package librsvg2-bin). The PNGs are kept in the
# repository so that building needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" ampflash-gui.svg -o "hicolor/${size}x${size}/apps/ampflash-gui.png"
done
