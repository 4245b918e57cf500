# Sourced by scripts that start `ampflash-sim --listen 127.0.0.1:0` in the
# background with its standard output in a file.
#
#   sim_port OUT_FILE PID   prints the port the simulator announced in its
#                           first line; nothing (status 1) when it ended or
#                           said nothing within 10 s
sim_port() {
  local out=$1 pid=$2 port _
  for _ in $(seq 100); do
    port=$(sed -n 's/^ampflash-sim: listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$out")
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
