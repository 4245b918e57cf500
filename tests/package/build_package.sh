#!/usr/bin/env bash
# Builds the Debian package from a built tree, afresh:
#   build_package.sh BUILD_DIR
# The package lands in BUILD_DIR/package/ as ampflash_<version>_<arch>.deb.
set -euo pipefail
build=$1
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" >"$build/cpack.log" 2>&1 || {
  cat "$build/cpack.log" >&2
  exit 1
}
ls "$build"/package/ampflash_*.deb
