#!/usr/bin/env bash
# The window looks right with only the fonts the package depends on:
#
#   window_fonts_test.sh PACKAGE.deb [SHOTS_DIR]
#
# The extracted ampflash-gui runs under a private Xvfb with an update file
# whose title is Japanese, three times, each with fontconfig limited to one
# set of fonts:
#   package   the fonts of the first installed alternative of the package's
#             font dependency (the one apt installs);
#   design    IPAPGothic, the font the window was laid out in;
#   latin     DejaVu only: no Japanese font (what the window showed with
#             the font only recommended and recommendations left out).
# The window with the package's fonts must be the same picture as with the
# design font (no boxes in the title, no label cut off), and the one without
# a Japanese font must differ, which shows the comparison sees boxes.
# The screenshots stay in SHOTS_DIR when given.
set -uo pipefail
deb=$(readlink -f "$1")
shots=${2:-}
for tool in Xvfb xdotool import compare; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/ampflash-fonts.XXXXXX")
XVFB_PID=
GUI_PID=
cleanup() {
  [ -n "$GUI_PID" ] && kill "$GUI_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
bin=$root/usr/bin
readonly kCaption='VARN AV-AMP FLASH WRITER  Ver 0.4'
readonly kDialogTitle='Select Flash Program File.'
readonly kTitle='アンプ更新ファームウェア Ver 1.02'

# The font dependency: the group of alternatives that names a fonts- package.
group=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep 'fonts-' | head -n 1)
[ -n "$group" ] || { echo "FAIL: the package depends on no font: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
font_package=
for alternative in $(tr '|' ' ' <<<"$group"); do
  if dpkg-query -W -f='${Status}' "$alternative" 2>/dev/null | grep -q 'install ok installed'; then
    font_package=$alternative
    break
  fi
done
[ -n "$font_package" ] || { echo "SKIP: none of the package's fonts is installed ($group)"; exit 77; }
font_dirs() { dpkg -L "$@" | grep -E '\.(ttf|otf|ttc)$' | xargs -r -n 1 dirname | sort -u; }

# fontconfig limited to DIRS, with the system's rendering rules.
fonts_conf() {  # fonts_conf NAME DIRS...
  local name=$1 dir
  shift
  {
    echo '<?xml version="1.0"?>'
    echo '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">'
    echo '<fontconfig>'
    echo '  <include ignore_missing="yes">/etc/fonts/conf.d</include>'
    for dir in "$@"; do echo "  <dir>$dir</dir>"; done
    echo "  <cachedir>$work/cache-$name</cachedir>"
    echo '</fontconfig>'
  } >"$work/$name.conf"
}
fonts_conf package $(font_dirs "$font_package")
design=$(fc-match -f '%{file}' IPAPGothic 2>/dev/null)
[[ $design == *ipagp* ]] || { echo "SKIP: IPAPGothic (fonts-ipafont-gothic) is not installed"; exit 77; }
fonts_conf design "$(dirname "$design")"
fonts_conf latin /usr/share/fonts/truetype/dejavu

# The update file, made by the package's own ampflash.
mkdir "$work/home"
head -c 3000 /dev/zero >"$work/home/display.img"
(cd "$work/home" && env -i PATH="$bin:/usr/bin:/bin" HOME="$work/home" \
  ampflash pack --model PX-K4200LM --title "$kTitle" --display display.img -o UPDATE.BIN >/dev/null) ||
  { echo "FAIL: ampflash pack"; exit 1; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")

# shot NAME: the window with fonts NAME, the file chosen, photographed.
shot() {
  local name=$1 window dialog
  (cd "$work/home" && exec env -i PATH="$bin:/usr/bin:/bin" HOME="$work/home" DISPLAY="$DISPLAY" \
    FONTCONFIG_FILE="$work/$name.conf" QT_QPA_PLATFORM=xcb QT_ENABLE_HIGHDPI_SCALING=0 QT_FONT_DPI=120 \
    ampflash-gui >"$work/$name.log" 2>&1) &
  GUI_PID=$!
  window=$(timeout 30 xdotool search --sync --name "^$kCaption\$" | head -n 1)
  [ -n "$window" ] || { fail "$name: no window: $(cat "$work/$name.log")"; return; }
  sleep 0.5
  xdotool windowfocus --sync "$window" key alt+f
  dialog=$(timeout 10 xdotool search --sync --name "^$kDialogTitle\$" | head -n 1)
  [ -n "$dialog" ] || { fail "$name: FILE SELECT opened no dialog"; return; }
  sleep 0.3
  xdotool windowfocus --sync "$dialog" type --delay 5 "$work/home/UPDATE.BIN"
  xdotool windowfocus --sync "$dialog" key Return
  for _ in $(seq 100); do
    xdotool search --name "^$kDialogTitle\$" >/dev/null 2>&1 || break
    sleep 0.1
  done
  sleep 0.5
  import -window "$window" "$work/$name.png" || fail "$name: import failed"
  kill "$GUI_PID"
  wait "$GUI_PID" 2>/dev/null
  GUI_PID=
}
for name in package design latin; do shot "$name"; done

differing() { compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1; }
if [ -f "$work/package.png" ] && [ -f "$work/design.png" ]; then
  n=$(differing package design)
  [ "$n" = 0 ] || fail "with $font_package alone the window differs from its design font in $n pixels"
fi
if [ -f "$work/latin.png" ] && [ -f "$work/design.png" ]; then
  n=$(differing latin design)
  [[ $n =~ ^[0-9]+$ && $n -gt 100 ]] ||
    fail "without a Japanese font the window should show boxes, but it differs from the design in only $n pixels"
fi
if [ -n "$shots" ]; then
  mkdir -p "$shots" && cp "$work"/*.png "$shots"/
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "window fonts: with $font_package alone (the package's font dependency) the window is the picture of its design font; without a Japanese font it is not"
