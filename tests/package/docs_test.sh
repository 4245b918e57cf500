#!/usr/bin/env bash
# The documents the programs send their users to are in the package, and
# the manual pages are whole and right:
#
#   docs_test.sh PACKAGE.deb SOURCE_DIR
#
# - every document a --help text (or a hint compiled into a program) names,
#   NAME(N) or a path under /usr/share/doc/ampflash, is installed, and no
#   --help sends anyone to a README of the source tree;
# - every page renders without a warning (man --warnings), and its .TH
#   carries the package's version and its changelog's date;
# - every option a --help names is in that program's page; every fault kind
#   and exchange of the simulator is in ampflash-sim(1); every JSON field
#   and event the command line writes is in ampflash-json(7).
set -uo pipefail
deb=$(readlink -f "$1")
source_dir=$(readlink -f "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
bin=$root/usr/bin
run() { env -i PATH="$bin:/usr/bin:/bin" HOME="$work" QT_QPA_PLATFORM=offscreen "$@" 2>&1; }

# The help texts, one file each.
mkdir "$work/help"
run ampflash --help >"$work/help/ampflash"
for command in check write probe pack ports; do
  run ampflash "$command" --help >"$work/help/ampflash-$command"
done
run ampflash-gui --help >"$work/help/ampflash-gui"
run ampflash-sim --help >"$work/help/ampflash-sim"

# Documents named: NAME(N) and /usr/share/doc/ampflash/... paths, in the
# help texts and in the hints and warnings of the programs' sources.
readmes=$(grep -i 'README' "$work"/help/* | grep -v 'README\.Debian')
[ -z "$readmes" ] || fail "a --help names a README the package does not install: $readmes"
sources=$(find "$source_dir"/{app,cli,platform,amplifier,serial,protocol} -name '*.cpp' -o -name '*.h')
pages=$( (cat "$work"/help/*; cat $sources) | grep -oE '\bampflash[a-z-]*\([1-8]\)' | sort -u)
[ -n "$pages" ] || fail "no --help names a manual page"
for page in $pages; do
  name=${page%(*}
  section=${page#*(}
  section=${section%)}
  [ -f "$root/usr/share/man/man$section/$name.$section.gz" ] || fail "$page is named but not installed"
done
for path in $( (cat "$work"/help/*; cat $sources) | grep -oE '/usr/share/doc/ampflash[A-Za-z0-9_./-]*' |
               sed 's/[.,]$//' | sort -u); do
  [ -e "$root$path" ] || fail "$path is named but not installed"
done

# Every page renders without a warning, and is dated and versioned as the
# package is.
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
date=$(zcat "$root/usr/share/doc/ampflash/changelog.Debian.gz" | sed -n 's/^ -- .*>  //p' | head -n 1)
date=$(date -u -d "$date" +%Y-%m-%d)
for page in "$root"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$name: man --warnings says: $warnings"
  th=$(zcat "$page" | grep -m1 '^\.TH ')
  [[ $th == *" $date \"ampflash $upstream\""* ]] ||
    fail "$name: '$th' is not dated $date, version $upstream (the changelog's newest entry); doc/man/update-th.sh sets it"
  # As text, with the words hyphenated at line ends made whole again.
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b |
    perl -CS -0pe 's/\x{2010}\n\s*//g' >"$work/$name.txt"
done

# Every option a --help names is in the page.
for program in ampflash ampflash-gui ampflash-sim; do
  files=("$work/help/$program")
  [ "$program" = ampflash ] && files=("$work"/help/ampflash "$work"/help/ampflash-{check,write,probe,pack,ports})
  for option in $(cat "${files[@]}" | grep -oE '(^|[ [,(|])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/$program.1.txt" ||
      fail "$program(1) lacks $option, which its --help names"
  done
done

# The simulator's fault kinds and exchanges, from the table that parses them.
kinds=$(sed -n '/kKinds\[\] = {/,/^};/p' "$source_dir/amplifier/faults.cpp" | grep -oE '\{"[a-z-]+"' | tr -d '{"')
exchanges=$(sed -n '/kExchangeNames\[\] = {/,/};/p' "$source_dir/amplifier/faults.cpp" | grep -oE '"[a-z-]+"' | tr -d '"')
[ "$(wc -w <<<"$kinds")" -ge 12 ] || fail "could not read the fault kinds from amplifier/faults.cpp ($kinds)"
[ -n "$exchanges" ] || fail "could not read the exchanges from the amplifier's sources"
for word in $kinds $exchanges; do
  grep -qE "(^|[^a-z-])$word([^a-z-]|$)" "$work/ampflash-sim.1.txt" || fail "ampflash-sim(1) lacks the fault word $word"
done

# The JSON the command line writes: every key and event name in its sources.
json_sources=(render/json_events.cpp many_units/many_units_report.cpp many_units/many_units_view.cpp commands/ports_command.cpp
              commands/check_command.cpp)
keys=$(cd "$source_dir/cli" && cat "${json_sources[@]}" |
       grep -oE '\["[a-z0-9_]+"\] =|\{"[a-z0-9_]+", |EventKind::k[A-Za-z]+, "[a-z-]+"' | grep -oE '"[a-z0-9_-]+' | tr -d '"' | sort -u)
[ "$(wc -w <<<"$keys")" -ge 40 ] || fail "could not read the JSON keys from cli/ (found: $keys)"
for key in $keys; do
  grep -qE "(^|[^a-z_-])$key([^a-z_-]|$)" "$work/ampflash-json.7.txt" || fail "ampflash-json(7) lacks the JSON name $key"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "documents: every one named is installed; $(ls "$root"/usr/share/man/man*/ | grep -c gz) pages render cleanly, dated $date, version $upstream; options, fault kinds and JSON names documented"
