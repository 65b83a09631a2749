#!/usr/bin/env bash
# A tunnel that meets a real change of network: in a network namespace of its
# own (loopback and a veth pair; the machine's network is not touched), the
# development server, a site and pellowbank-cli tunnel run; an address added
# to the veth makes the tunnel reconnect at once, a lifetime refresh of that
# address does nothing. Needs root for the namespace; exits 77 without it.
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

ip addr add 10.213.7.1/24 dev pb-va
wait_line "$work/tunnel.log" 'connection lost: the network changed' 50
check "a new address ends the session" 0 $? 'reconnecting in 0s' "$work/tunnel.log"
ready() { grep -c 'tunnel ready: ' "$work/tunnel.log"; }
for _ in $(seq 30); do [ "$(ready)" -ge 2 ] && break; sleep 0.1; done
[ "$(ready)" -eq 2 ]; check "back online within 3 s" 0 $?
url=$(grep -m1 'tunnel ready: ' "$work/tunnel.log" | sed 's/.*tunnel ready: //')
curl -s -m 10 -o "$work/page" "$url/"; check "a request after the change" 0 $? 'Hello from a local site' "$work/page"

ip addr change 10.213.7.1/24 dev pb-va valid_lft 300 preferred_lft 300
sleep 2.5
[ "$(grep -c 'the network changed' "$work/tunnel.log")" -eq 1 ]; check "a lifetime refresh changes nothing" 0 $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
