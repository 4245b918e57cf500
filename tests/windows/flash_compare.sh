# Sourced by the Wine tests: flash_compare PROGRAM.bin DUMP.bin NAME
# fails (through the caller's fail) unless the simulator's flash dump holds
# the program followed by erased bytes only.
flash_compare() {
  local program=$1 flash=$2 name=$3 size rest
  if [ ! -s "$flash" ]; then
    fail "no dump of the $name flash"
    return
  fi
  size=$(stat -c %s "$program")
  cmp -s -n "$size" "$program" "$flash" || fail "the $name flash does not start with the program"
  rest=$(tail -c +"$((size + 1))" "$flash" | tr -d '\377' | wc -c)
  [ "$rest" -eq 0 ] || fail "the $name flash holds $rest bytes other than 0xFF after the program"
}
