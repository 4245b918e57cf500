# Sourced by the Wine tests that run ampflash.exe on COM ports above the
# window's four. The caller sets prefix, sim and work, and keeps pids (the
# simulators it must end).
# map_sim N [SIM-OPTION...]: COMN of the prefix (wine_prefix.sh maps it to
# PREFIX/comN-line) becomes a new `ampflash-sim --pty`, which dumps its flash
# into $work/dumpN.
map_sim() {
  local n=$1 pty=
  shift
  mkdir -p "$work/dump$n"
  "$sim" --pty --dump "$work/dump$n" "$@" >"$work/sim$n.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    pty=$(sed -n 's/^ampflash-sim: pseudo-terminal //p' "$work/sim$n.out")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -n "$pty" ] || { echo "map_sim: nothing from $sim: $(cat "$work/sim$n.out")" >&2; exit 1; }
  ln -sfn "$pty" "$prefix/com$n-line"
}

# Packs CONTROL and DECODER of a few KiB into $work/UPD.BIN ($work/control.bin,
# $work/decoder.bin) with the host's ampflash; $file is its name under Wine.
pack_update() {
  head -c 2148 /dev/urandom >"$work/control.bin"
  head -c 4113 /dev/urandom >"$work/decoder.bin"
  "$host_ampflash" pack --model PX-K4200LM --title WINE --control "$work/control.bin" \
    --decoder "$work/decoder.bin" -o "$work/UPD.BIN" >/dev/null
  file="Z:${work//\//\\}\\UPD.BIN"
}

# Ends the simulators, which dump their flash as they end: a run that did not
# wait for the amplifier's restart may end before the last dump.
end_sims() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

# compare_flashes N...: ends the simulators, then checks that the flash of
# each COMN's simulator holds the packed programs, erased bytes after them.
compare_flashes() {
  end_sims
  local n program
  for n in "$@"; do
    for program in control decoder; do
      flash_compare "$work/$program.bin" "$work/dump$n/$program.bin" "COM$n $program"
    done
  done
}
