#!/usr/bin/env bash
# The package as a user gets it: extracted into a temporary root
# (dpkg-deb -x) and run from there in a clean environment, in a directory of
# its own, with nothing of the build or source tree on any path.
#
#   extract_test.sh PACKAGE.deb SOURCE_DIR
#
# Checks: no file of the package names the source or build tree and no
# program carries an RPATH; the three programs' --version is the package's
# version without its Debian revision; `ampflash pack` and `ampflash check` on the packed file; `ampflash
# write` against the extracted `ampflash-sim`, whose dumped flash must hold
# the section.
set -uo pipefail
deb=$(readlink -f "$1")
source_dir=$(readlink -f "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-extract.XXXXXX")
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=$work/root
mkdir -p "$root" "$work/home"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}  # the programs' version; the package adds its Debian revision
bin=$root/usr/bin

# Nothing baked in: no path of the trees, no RPATH or RUNPATH.
if found=$(grep -rlaF "$source_dir" "$root"); then
  fail "files that name $source_dir: $found"
fi
for program in ampflash ampflash-gui ampflash-sim; do
  [ -x "$bin/$program" ] || { fail "$program is not in usr/bin"; continue; }
  if readelf -d "$bin/$program" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$program carries an RPATH: $(readelf -d "$bin/$program" | grep -E 'RPATH|RUNPATH')"
  fi
done

# A clean environment: the extracted programs first on PATH, then the
# system's; no variable from the test run; the working directory is empty.
run() {
  (cd "$work/home" && env -i PATH="$bin:/usr/bin:/bin" HOME="$work/home" QT_QPA_PLATFORM=offscreen "$@")
}

for program in ampflash ampflash-gui ampflash-sim; do
  out=$(run "$program" --version)
  [ "$out" = "$program $upstream" ] || fail "$program --version says '$out', the package is $version"
done

# pack, then check the packed file.
head -c 4000 /dev/urandom >"$work/home/display.img"
if ! out=$(run ampflash pack --model PX-K4200LM --title "package test" --display display.img -o UPDATE.BIN 2>&1); then
  fail "ampflash pack: $out"
fi
out=$(run ampflash check UPDATE.BIN 2>&1)
status=$?
[ $status -eq 0 ] && grep -q '^verdict: *accepted$' <<<"$out" || fail "ampflash check (exit $status): $out"

# write, against the extracted simulator.
(cd "$work/home" && exec env -i PATH="$bin:/usr/bin:/bin" HOME="$work/home" \
  ampflash-sim --listen 127.0.0.1:0 --dump flash --time erase=100 >sim.out 2>sim.err) &
SIM_PID=$!
source "$source_dir/tools/sim_port.sh"
port=$(sim_port "$work/home/sim.out" "$SIM_PID")
if [ -z "$port" ]; then
  fail "ampflash-sim did not start: $(cat "$work/home/sim.err")"
else
  out=$(run ampflash write UPDATE.BIN --port "rfc2217://127.0.0.1:$port" --only display 2>&1 </dev/null)
  status=$?
  [ $status -eq 0 ] || fail "ampflash write (exit $status): $out"
  grep -q 'Firmware update completed !' <<<"$out" || fail "ampflash write: no completion: $out"
  kill "$SIM_PID"
  wait "$SIM_PID"
  SIM_PID=
  cmp -n 4000 "$work/home/display.img" "$work/home/flash/display.bin" ||
    fail "the simulator's DISPLAY flash does not hold the section"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $deb: extracted and run from $root: version $version, check, pack and write: fine"
