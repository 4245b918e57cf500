#!/usr/bin/env bash
# Two builds of the package from one tree give the same bytes:
#
#   reproducible_test.sh BUILD_DIR PACKAGE.deb
#
# Builds the package again, later, into a folder of its own, with another
# time zone, locale and umask, through build_package.sh as PACKAGE.deb was,
# and compares the two. On a difference it says which member and which
# files differ.
set -uo pipefail
build=$(readlink -f "$1")
deb=$(readlink -f "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

sleep 1  # a second apart at least: the clock must not matter
if ! again=$(umask 077 && TZ=Asia/Tokyo LC_ALL=C.UTF-8 "$(dirname "$0")/build_package.sh" "$build" "$work/package"); then
  echo "FAIL: the second build failed"
  exit 1
fi
[ "$(basename "$again")" = "$(basename "$deb")" ] || { echo "FAIL: the second build made $again"; exit 1; }
if cmp -s "$deb" "$again"; then
  echo "reproducible: two builds of $(basename "$deb") are the same $(stat -c %s "$deb") bytes"
  exit 0
fi

echo "FAIL: two builds of $(basename "$deb") differ"
for d in a b; do mkdir -p "$work/$d"; done
(cd "$work/a" && ar x "$deb") && (cd "$work/b" && ar x "$again")
ar tv "$deb" >"$work/a.members"; ar tv "$again" >"$work/b.members"
diff "$work/a.members" "$work/b.members"
for member in $(ls "$work/a"); do
  cmp -s "$work/a/$member" "$work/b/$member" && continue
  echo "  $member differs"
  case $member in
    *.tar.*)
      diff <(tar tvf "$work/a/$member") <(tar tvf "$work/b/$member") | head -n 20
      mkdir -p "$work/a.x" "$work/b.x"
      tar xmf "$work/a/$member" -C "$work/a.x" && tar xmf "$work/b/$member" -C "$work/b.x"
      diff -rq "$work/a.x" "$work/b.x" | head -n 20
      ;;
  esac
done
exit 1
