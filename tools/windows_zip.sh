#!/usr/bin/env bash
# The Windows programs as a zip for a technician:
#   tools/windows_zip.sh BUILD-WIN   -> BUILD-WIN/package/ampflash-<version>-windows-x86_64.zip
# holding the programs built there (ampflash*.exe), the README and the
# copyright as Windows text files (CRLF), and the copyright of the runtime
# the programs carry inside them (MinGW-w64's C runtime and threads, GCC's
# support and C++ libraries, linked statically).
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "windows_zip.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
shopt -s nullglob
programs=("$build"/ampflash*.exe)
shopt -u nullglob
[ ${#programs[@]} -gt 0 ] || echo "windows_zip.sh: warning: no ampflash*.exe built in $build; the zip holds the documents only" >&2

name=ampflash-$version-windows-x86_64
stage=$build/package/$name
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"
[ ${#programs[@]} -eq 0 ] || cp "${programs[@]}" "$stage/"
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf "$root/README.md" "$stage/README.txt"
crlf "$root/packaging/debian/copyright" "$stage/COPYRIGHT.txt"
{
  for p in mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix-runtime; do
    echo "==== $p (Debian's copyright file) ===="
    cat "/usr/share/doc/$p/copyright"
    echo
  done
} >"$stage/THIRD-PARTY.tmp"
crlf "$stage/THIRD-PARTY.tmp" "$stage/THIRD-PARTY.txt"
rm "$stage/THIRD-PARTY.tmp"
(cd "$build/package" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$build/package/$name.zip"
