#!/usr/bin/env bash
# A tunnel that meets a real change of network: in a network namespace of its
# own (loopback and a veth pair; the machine's network is not touched), the
# development server, a site and pellowbank-cli tunnel run. An address added
# to the veth makes the tunnel ping its session: one that answers is kept, one
# that does not (the server stopped) is replaced at once; a lifetime refresh
# of an address does nothing. Needs root for the namespace; exits 77 without it.
#   network_change_test.sh CLI DEVSERVER SAMPLESITE
set -uo pipefail
cli=$1 devserver=$2 site=$3

if [ -z "${PB_IN_NAMESPACE:-}" ]; then
  if ! command -v ip >/dev/null 2>&1 || ! unshare -n true 2>/dev/null; then
    echo "skipped: needs iproute2 and root (a private network namespace)"
    exit 77
  fi
  exec unshare -n env PB_IN_NAMESPACE=1 bash "$0" "$@"
fi

# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"
scratch network-change
ip link set lo up
if ! ip link add pb-va type veth peer name pb-vb 2>"$work/ip.err"; then
  echo "skipped: no veth interfaces here ($(cat "$work/ip.err"))"
  exit 77
fi
ip link set pb-va up

start_services "$devserver" "$site"
PELLOWBANK_DEV_EMAIL=net@example.test "$cli" --server "$api" login >"$work/out" 2>&1
check "login" 0 $? 'signed in as' "$work/out"
"$cli" tunnel --port "$port" --name net-site 2>"$work/tunnel.log" &
pids+=($!)
wait_line "$work/tunnel.log" 'tunnel ready: '; check "tunnel ready" 0 $?
sleep 1.5  # the address book's first dump is in

ready() { grep -c 'tunnel ready: ' "$work/tunnel.log"; }
url=$(grep -m1 'tunnel ready: ' "$work/tunnel.log" | sed 's/.*tunnel ready: //')

ip addr add 10.213.7.1/24 dev pb-va
sleep 2.5  # the change settles (1 s), the ping is answered
! grep -q 'connection lost' "$work/tunnel.log"; check "a session that answers its ping is kept" 0 $?
curl -s -m 10 -o "$work/page" "$url/"; check "a request after the change" 0 $? 'Hello from a local site' "$work/page"

ip addr change 10.213.7.1/24 dev pb-va valid_lft 300 preferred_lft 300
sleep 2.5
! grep -q 'connection lost' "$work/tunnel.log"; check "a lifetime refresh changes nothing" 0 $?

kill -STOP "${pids[0]}"  # the server: the session stops answering
ip addr add 10.213.8.1/24 dev pb-va
wait_line "$work/tunnel.log" 'connection lost: the network changed' 50
check "a session that does not answer is ended" 0 $? 'reconnecting in 0s' "$work/tunnel.log"
kill -CONT "${pids[0]}"
for _ in $(seq 50); do [ "$(ready)" -ge 2 ] && break; sleep 0.1; done
[ "$(ready)" -eq 2 ]; check "back online within 5 s" 0 $?
curl -s -m 10 -o "$work/page" "$url/"; check "a request after the reconnect" 0 $? 'Hello from a local site' "$work/page"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
