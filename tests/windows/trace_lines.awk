# A --trace file's lines as two runs of the same update must share them: the
# comments and the times left out, the device an "open" names masked (COM3 on
# Windows, /dev/pts/N on Linux), CR LF read as LF, and each run of byte lines
# in one direction joined into one line (Windows tells when a read returned,
# not when each of its bytes came; Linux reads bytes as they come).
{ sub(/\r$/, "") }
/^#/ { next }
{
  sub(/^ *[0-9]+\.[0-9]+  /, "")
  direction = substr($0, 1, 1)
  if (direction == "<" || direction == ">") {
    bytes = $0
    sub(/^[<>]\+? +/, "", bytes)
    if (direction == run) { joined = joined " " bytes; next }
    flush()
    run = direction
    joined = bytes
    next
  }
  flush()
  if ($1 == "open") $0 = "open   DEVICE"
  print
}
function flush() {
  if (run != "") print run "  " joined
  run = ""
}
END { flush() }
