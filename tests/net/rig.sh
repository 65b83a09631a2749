# The network rig, sourced by its test and its benchmark, which run in a
# network namespace of their own (the service's side: the server and the
# visitors). `rig_up` adds the client's side, a second namespace held by a
# sleeping process, and the link emulator between the two:
#   service side  pbl-s 10.78.0.1  <-- link_emulator -->  pbl-c 10.78.0.2  client side
# Only the two namespaces are touched; they go when their processes end.
#   rig_up EMULATOR FOLDER SECONDS   sets rig_pids (end them at exit)
#   rig_set delay 40 jitter 2 loss 2 rate 10000 outage on   (see link_emulator.cpp)
#   in_client COMMAND...             runs a command on the client's side;
#   "${client_side[@]}" COMMAND... &  the same in the background, where $!
#                                    is then the command's own process
#   rig_stats                        the emulator's counts
rig_server_addr=10.78.0.1
rig_client_addr=10.78.0.2

rig_up() {
  local emulator=$1 dir=$2 seconds=$3
  rig_pids=() rig_commands=0 rig_out=$dir/link.out
  ip link set lo up || return 1
  unshare -n sleep "$seconds" &
  rig_holder=$!
  rig_pids+=("$rig_holder")
  mkfifo "$dir/link.in" || return 1
  "$emulator" pbl-s pbl-c "$seconds" "${PB_LINK_SEED:-1}" <"$dir/link.in" >"$rig_out" 2>"$dir/link.err" &
  rig_pids+=($!)
  exec 7>"$dir/link.in"  # held open: the emulator ends when this shell does
  for _ in $(seq 50); do grep -q '^ready' "$rig_out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$rig_out" || { cat "$dir/link.err"; return 1; }
  # The holder's namespace exists once unshare has run.
  for _ in $(seq 50); do [ "$(readlink /proc/"$rig_holder"/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.1; done
  ip link set pbl-c netns "$rig_holder" &&
    ip addr add "$rig_server_addr" peer "$rig_client_addr" dev pbl-s && ip link set pbl-s up &&
    client_side=(nsenter -t "$rig_holder" -n) &&
    in_client ip link set lo up &&
    in_client ip addr add "$rig_client_addr" peer "$rig_server_addr" dev pbl-c && in_client ip link set pbl-c up
}

in_client() { "${client_side[@]}" "$@"; }

rig_set() {  # pairs of setting and value; waits until the emulator took each
  while [ $# -ge 2 ]; do
    echo "$1 $2" >&7
    rig_commands=$((rig_commands + 1))
    shift 2
  done
  rig_answered
}

rig_stats() {
  echo stats >&7
  rig_commands=$((rig_commands + 1))
  rig_answered && grep "^ok $rig_commands " "$rig_out" | cut -d' ' -f3-
}

rig_answered() {
  for _ in $(seq 50); do
    grep -qE "^(ok|bad) $rig_commands( |$)" "$rig_out" && break
    sleep 0.05
  done
  ! grep -q '^bad' "$rig_out"
}
