#!/usr/bin/env bash
# pellowbank-cli's service commands against a real systemd user manager: a
# private one (with its own journal) in a mount namespace of this test, so
# the machine's own /run is not touched. Needs root for the namespace; exits
# 77 (skipped) without it.
#   service_systemd_test.sh CLI DEVSERVER SAMPLESITE
set -uo pipefail
cli=$(readlink -f "$1") devserver=$2 site=$3
systemd_bin=/usr/lib/systemd/systemd journald_bin=/usr/lib/systemd/systemd-journald

if [ -z "${PB_IN_NAMESPACE:-}" ]; then
  if [ ! -x "$systemd_bin" ] || [ ! -x "$journald_bin" ] || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs systemd and root (a private mount namespace)"
    exit 77
  fi
  exec unshare -m env PB_IN_NAMESPACE=1 bash "$0" "$@"
fi

# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"
scratch service-test
unset DBUS_SESSION_BUS_ADDRESS

start_services "$devserver" "$site"
out=$work/out
units=$XDG_CONFIG_HOME/systemd/user
tmpl=$units/pellowbank-tunnel@.service

PELLOWBANK_DEV_EMAIL=svc@example.test "$cli" --server "$api" login >"$out" 2>&1; check "login" 0 $? 'signed in' "$out"

# No manager: a runtime folder without one.
mkdir -m 700 "$work/empty-run"
XDG_RUNTIME_DIR=$work/empty-run "$cli" service install --port "$port" --name svc-site >"$out" 2>&1
check "install without a user manager says so" 1 $? "user manager is not running" "$out"
[ ! -e "$units" ]; check "and writes nothing" 0 $?
"$cli" service install --port "$port" --name Bad_Name >"$out" 2>&1; check "a bad name is a usage error" 2 $? 'name must be' "$out"
"$cli" service install --name svc-site >"$out" 2>&1; check "install needs a port" 2 $? '1 to 65535' "$out"

# A private journal and user manager, seen only in this namespace.
mount --make-rprivate /
mkdir -p "$work/run-systemd/system" "$work/run-log" "$work/run" && chmod 700 "$work/run"
mkdir -p /run/systemd /run/log && mount --bind "$work/run-systemd" /run/systemd && mount --bind "$work/run-log" /run/log || {
  echo "FAIL the private /run/systemd"; exit 1; }
[ -d /var/log/journal ] && { mkdir -p "$work/var-journal"; mount --bind "$work/var-journal" /var/log/journal; }
"$journald_bin" >"$work/journald.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
export XDG_RUNTIME_DIR=$work/run
"$systemd_bin" --user >"$work/manager.log" 2>&1 &
manager=$!
pids+=($manager)
for _ in $(seq 100); do
  state=$(systemctl --user is-system-running 2>/dev/null) && break
  [[ $state == degraded ]] && break
  sleep 0.1
done
check "the private user manager runs" 0 "$(systemctl --user show-environment >/dev/null 2>&1; echo $?)"

"$cli" service status >"$out" 2>&1; check "status with none installed" 0 $? 'no tunnel services installed' "$out"
"$cli" service install --port "$port" --name svc-site >"$out" 2>&1
check "install" 0 $? 'installed pellowbank-tunnel@svc-site.service' "$out"
grep -qxF "ExecStart=$cli tunnel --name %i --port \${PELLOWBANK_PORT}" "$tmpl"; check "the template runs this client" 0 $?
grep -qxF "Environment=PELLOWBANK_PORT=$port" "$units/pellowbank-tunnel@svc-site.service.d/port.conf"
check "the drop-in holds the port" 0 $?
[ -L "$units/default.target.wants/pellowbank-tunnel@svc-site.service" ]; check "enabled for the session" 0 $?

status_until() {  # status_until PATTERN: waits up to 20 s for it in service status
  for _ in $(seq 100); do
    "$cli" service status --name svc-site >"$out" 2>&1
    grep -qE "$1" "$out" && return 0
    sleep 0.2
  done
  return 1
}
status_until '^  address: http://svc-site\.'; check "status shows it running with its address" 0 $? \
  '^svc-site: active \(running\), localhost:'"$port" "$out"
url=$(sed -n 's/^  address: //p' "$out")
curl -s -m 10 -o "$work/page" "$url/"; check "a visitor reaches the site" 0 $? 'Hello from a local site' "$work/page"

# A crash comes back after the unit's pause.
main=$(systemctl --user show -p MainPID --value pellowbank-tunnel@svc-site.service)
kill -KILL "$main"
for _ in $(seq 150); do
  [ "$(systemctl --user show -p NRestarts --value pellowbank-tunnel@svc-site.service)" = 1 ] && break; sleep 0.1
done
status_until '^  restarts: 1'; check "a killed tunnel is restarted" 0 $? '^svc-site: active \(running\)' "$out"
for _ in $(seq 100); do curl -s -m 5 -o "$work/page" "$url/" && grep -q 'Hello from' "$work/page" && break; sleep 0.2; done
grep -q 'Hello from a local site' "$work/page"; check "and serves again" 0 $?

# A refusal needs the user: no restart.
"$cli" service install --port "$port" --name admin >"$out" 2>&1; check "install a reserved name" 0 $?
for _ in $(seq 100); do
  [ "$(systemctl --user show -p ActiveState --value pellowbank-tunnel@admin.service)" = failed ] && break; sleep 0.1
done
# The journal may take a moment to hold the client's last lines.
for _ in $(seq 50); do
  "$cli" service status --name admin >"$out" 2>&1
  grep -q 'error: name_reserved' "$out" && break
  sleep 0.2
done
check "a refused tunnel stays stopped" 0 $? '^admin: failed \(failed\)' "$out"
grep -q 'refused by the server (exit 3)' "$out" && grep -q 'error: name_reserved' "$out"
check "status names the refusal and shows its log" 0 $?
sleep 11  # one restart pause
[ "$(systemctl --user show -p NRestarts --value pellowbank-tunnel@admin.service)" = 0 ]
check "not restarted after the pause" 0 $?
"$cli" service status >"$out" 2>&1; check "status lists both" 0 $? '^svc-site: active' "$out"
grep -q '^admin: failed' "$out"; check "in name order" 0 $?

"$cli" service uninstall --name admin >"$out" 2>&1; check "uninstall the refused one" 0 $? 'uninstalled' "$out"
[ -f "$tmpl" ]; check "the template stays while a tunnel uses it" 0 $?
"$cli" service uninstall --name svc-site >"$out" 2>&1; check "uninstall" 0 $? 'uninstalled pellowbank-tunnel@svc-site' "$out"
systemctl --user is-active pellowbank-tunnel@svc-site.service >"$out" 2>&1; check "it is stopped" 3 $? '^inactive' "$out"
left=$(find "$units" -type f -o -type l | wc -l)
check "nothing of ours is left in the unit folder" 0 "$left"
wait_line "$work/server.log" 'tunnel name=svc-site ended=peer close=1000' 50
check "the tunnel closed cleanly on stop" 0 $?
"$cli" service uninstall --name svc-site >"$out" 2>&1; check "uninstall twice" 1 $? 'no tunnel service is installed' "$out"
"$cli" status >"$out" 2>&1; check "the identity is the user's own, still in place" 0 $? 'signed in as svc@' "$out"

# A client in a folder whose name systemd would otherwise read as its own
# syntax: systemd's parser gives back the very path, and the unit runs it.
odd="$work/50% \$HOME; тест/pellowbank-cli"
mkdir -p "$(dirname "$odd")" && cp "$cli" "$odd"
"$odd" service install --port "$port" --name odd-site >"$out" 2>&1; check "install from an odd path" 0 $?
systemctl --user show -p ExecStart --value pellowbank-tunnel@odd-site.service >"$out" 2>&1
grep -qF "path=$odd ;" "$out" && grep -qF "argv[]=$odd tunnel --name odd-site --port" "$out"
check "systemd reads the path back as it is" 0 $?
for _ in $(seq 100); do
  "$odd" service status --name odd-site >"$out" 2>&1
  grep -q '^  address: ' "$out" && break
  sleep 0.2
done
check "and runs it" 0 $? '^odd-site: active \(running\)' "$out"
"$odd" service uninstall --name odd-site >"$out" 2>&1; check "uninstall from the odd path" 0 $?

mkdir -p "$work/o'zbek" && cp "$cli" "$work/o'zbek/pellowbank-cli"
"$work/o'zbek/pellowbank-cli" service install --port "$port" --name quote-site >"$out" 2>&1
check "a path systemd would refuse to run is refused" 1 $? 'quotes or backslashes' "$out"

# A client that another user could swap for a program of their own.
mkdir -m 0777 "$work/open" && cp "$cli" "$work/open/pellowbank-cli"
"$work/open/pellowbank-cli" service install --port "$port" --name open-site >"$out" 2>&1
check "a client in a folder others can write is refused" 1 $? 'another user could replace' "$out"
grep -q '/usr/bin or ~/.local/bin' "$out"; check "the refusal says where to put it" 0 $?
[ ! -e "$units/pellowbank-tunnel@open-site.service.d" ]; check "and writes nothing" 0 $?

systemctl --user exit 2>/dev/null
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
