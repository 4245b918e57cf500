#!/usr/bin/env bash
# Sets the date and version in the .TH line of every manual page here from
# the newest entry of packaging/debian/changelog (the release's one home),
# so that `man -l doc/man/PAGE` shows what the package installs.
#
#   doc/man/update-th.sh
set -euo pipefail
cd "$(dirname "$0")"
changelog=../../packaging/debian/changelog
version=$(sed -n '1s/^ampflash (\([^)-]*\)-[^)]*).*/\1/p' "$changelog")
date=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)" +%Y-%m-%d)
[ -n "$version" ] || { echo "cannot read the version from $changelog" >&2; exit 1; }
for page in *.[1-8]; do
  # .TH TITLE SECTION DATE "ampflash VERSION" MANUAL
  sed -i -E "1,/^\.TH /s/^(\.TH [^ ]+ [0-9]) [^ ]+ \"ampflash [^\"]*\"/\1 $date \"ampflash $version\"/" "$page"
done
grep -H '^\.TH ' *.[1-8]
