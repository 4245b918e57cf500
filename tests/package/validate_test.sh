#!/usr/bin/env bash
# Debian's own checkers on the package:
#
#   validate_test.sh lintian|desktop|appstream|hardening PACKAGE.deb
#
#   lintian     no errors, no warnings (notes are printed; the README lists
#               those kept)
#   desktop     desktop-file-validate on the desktop entry: nothing to say
#   appstream   appstreamcli validate --no-net --pedantic on the metainfo
#   hardening   hardening-check on the three programs: PIE, stack protector,
#               fortified functions, read-only relocations, immediate binding
#               (not control-flow protection, which Debian 12 does not build
#               with: its C start files lack the marking)
set -uo pipefail
what=$1
deb=$(readlink -f "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-validate.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work" || exit 1

case $what in
  lintian)
    # The exit status says whether an error or a warning was found.
    lintian --fail-on error,warning --display-info "$deb"
    ;;
  desktop)
    files=("$work"/usr/share/applications/*.desktop)
    out=$(desktop-file-validate "${files[@]}" 2>&1)
    status=$?
    [ -n "$out" ] && echo "$out"
    [ $status -eq 0 ] && [ -z "$out" ] && echo "desktop-file-validate ${files[*]##*/}: clean"
    [ $status -eq 0 ] && [ -z "$out" ]
    ;;
  appstream)
    appstreamcli validate --no-net --pedantic "$work"/usr/share/metainfo/*.metainfo.xml
    ;;
  hardening)
    hardening-check --nocfprotection "$work"/usr/bin/ampflash "$work"/usr/bin/ampflash-gui "$work"/usr/bin/ampflash-sim
    ;;
  *)
    echo "usage: validate_test.sh lintian|desktop|appstream|hardening PACKAGE.deb" >&2
    exit 2
    ;;
esac
