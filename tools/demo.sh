#!/usr/bin/env bash
# Until the simulated amplifier and the update run exist, the demo opens the window.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/ampflash-gui
