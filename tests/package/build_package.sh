#!/usr/bin/env bash
# Builds the Debian package from a built tree, afresh:
#   build_package.sh BUILD_DIR [OUT_DIR]
# The package lands in OUT_DIR (default BUILD_DIR/package) as
# ampflash_<version>_<arch>.deb; its path is printed.
set -euo pipefail
build=$(readlink -f "$1")
out=$(readlink -m "${2:-$build/package}")
# The package's folders are made with the umask in force: the same for
# everyone, whatever the caller's (a 077 one would make /usr/share/... private).
umask 022
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_OUTPUT_FILE_PREFIX="$out" >"$out.log" 2>&1 || {
  cat "$out.log" >&2
  exit 1
}
ls "$out"/ampflash_*.deb
