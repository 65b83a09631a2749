#!/usr/bin/env bash
# The tunnel over a lossy, slow link (80 ms round trips, 2 % loss each way):
# the client and its local site on one side of the link emulator, the
# development server and the visitors on the other (tests/net/rig.sh).
#   - 100 mixed checked transfers (small GETs, downloads in three framings,
#     uploads, WebSocket echoes) all arrive complete and byte-exact;
#   - a 15 s outage (every packet dropped; the link stays up, so no address
#     changes) ends with the session kept, or back within the back-off it
#     announced plus 10 s, and transfers after it succeed;
#   - a 40 s outage is seen by the keep-alive (20 s apart, 10 s to answer)
#     and reported on the way, and the tunnel comes back after it.
# Needs root for the namespaces and a TUN device; exits 77 without them.
#   lossy_link_test.sh LINK_EMULATOR CLI DEVSERVER CHAOS
set -uo pipefail
emulator=$1 cli=$2 devserver=$3 chaos=$4

if [ -z "${PB_IN_NAMESPACE:-}" ]; then
  if ! command -v ip >/dev/null 2>&1 || ! command -v nsenter >/dev/null 2>&1 || ! unshare -n true 2>/dev/null ||
     [ ! -c /dev/net/tun ]; then
    echo "skipped: needs iproute2, nsenter, root (private network namespaces) and /dev/net/tun"
    exit 77
  fi
  exec unshare -n env PB_IN_NAMESPACE=1 bash "$0" "$@"
fi

here=$(dirname "$0")
# shellcheck source=../support/cli_checks.sh
source "$here/../support/cli_checks.sh"
# shellcheck source=rig.sh
source "$here/rig.sh"
scratch lossy-link
rig_up "$emulator" "$work" 600 || { echo "skipped: the link could not be made"; exit 77; }
pids+=("${rig_pids[@]}")
rig_set delay 40 jitter 4 loss 2

"$devserver" --listen "$rig_server_addr:0" --public 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
wait_line "$work/server.out" '^public ' || { echo "FAIL devserver did not start"; exit 1; }
api=$(grep -m1 '^api ' "$work/server.out" | cut -d' ' -f2)
"${client_side[@]}" "$chaos" --site 0 >"$work/site.out" 2>/dev/null &
pids+=($!)
wait_line "$work/site.out" '^site ' || { echo "FAIL site did not start"; exit 1; }
port=$(grep -m1 '^site ' "$work/site.out" | sed 's/.*[ :]//')

PELLOWBANK_DEV_EMAIL=lossy@example.test in_client "$cli" --server "$api" login >"$work/out" 2>&1
check "login over the lossy link" 0 $? 'signed in as' "$work/out"
"${client_side[@]}" "$cli" tunnel --port "$port" --name lossy 2>"$work/tunnel.log" &
pids+=($!)
wait_line "$work/tunnel.log" 'tunnel ready: ' 300; check "tunnel ready over the lossy link" 0 $?
url=$(grep -m1 'tunnel ready: ' "$work/tunnel.log" | sed 's/.*tunnel ready: //')
ready() { grep -c 'tunnel ready: ' "$work/tunnel.log"; }

"$chaos" --visit "$url" 100 262144 35 >"$work/visit" 2>&1
check "100 mixed transfers complete and exact at 2 % loss" 0 $? ' transfers, ' "$work/visit"
sed 's/^/    /' "$work/visit"

# back_within SECONDS_SINCE_LINK_RETURN: the tunnel is online again no later
# than the last back-off it announced plus 10 s.
back_within() {
  local before=$1 since=$2 wait limit
  wait=$(grep 'reconnecting in ' "$work/tunnel.log" | tail -1 | sed 's/.*reconnecting in //; s/s$//')
  limit=$(( ${wait%.*} + 10 ))
  for _ in $(seq $((limit * 10))); do [ "$(ready)" -gt "$before" ] && break; sleep 0.1; done
  [ "$(ready)" -gt "$before" ] && echo "back $((SECONDS - since)) s after the link returned (back-off ${wait}s + 10 s allowed)"
}

lost_before=$(grep -c 'connection lost' "$work/tunnel.log")
ready_before=$(ready)
rig_set outage on
sleep 15
rig_set outage off
returned=$SECONDS
if [ "$(grep -c 'connection lost' "$work/tunnel.log")" -eq "$lost_before" ]; then
  check "a 15 s outage: the session survived" 0 0
else
  back_within "$ready_before" "$returned" >"$work/back"
  check "a 15 s outage: back within its back-off plus 10 s" 0 $? 'back ' "$work/back"
fi
"$chaos" --visit "$url" 10 65536 36 >"$work/visit" 2>&1
check "transfers after the 15 s outage" 0 $? ' transfers, ' "$work/visit"

lost_before=$(grep -c 'connection lost' "$work/tunnel.log")
ready_before=$(ready)
rig_set outage on
start=$SECONDS
for _ in $(seq 400); do
  [ "$(grep -c 'connection lost' "$work/tunnel.log")" -gt "$lost_before" ] && break
  sleep 0.1
done
seen=$((SECONDS - start))
[ "$(grep -c 'connection lost' "$work/tunnel.log")" -gt "$lost_before" ] && [ "$seen" -le 34 ]
check "a 40 s outage is reported on the way (after $seen s; keep-alive 20 s + 10 s)" 0 $?
sleep $((40 - seen > 0 ? 40 - seen : 0))
rig_set outage off
returned=$SECONDS
back_within "$ready_before" "$returned" >"$work/back"
check "a 40 s outage: back within its back-off plus 10 s" 0 $? 'back ' "$work/back"
cat "$work/back"
"$chaos" --visit "$url" 10 65536 37 >"$work/visit" 2>&1
check "transfers after the 40 s outage" 0 $? ' transfers, ' "$work/visit"

echo "link: $(rig_stats)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
