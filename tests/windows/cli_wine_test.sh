#!/usr/bin/env bash
# pellowbank-cli.exe under wine against the Linux development server on
# loopback: sign-in with a development address, the identity under %AppData%,
# the device name, a tunnel and a request through it, and saved logins from
# elsewhere refused with the "log in again" text: one copied into another
# wine prefix (another user), one written by the Linux client.
#   cli_wine_test.sh CLI.exe DEVSERVER SAMPLESITE LINUX_CLI [SERVICE_RUNNER.exe]
# WINEPREFIX, when set, is an initialised prefix to use as the first user.
set -uo pipefail
cli=$1 devserver=$2 site=$3 linux_cli=$4
runner=${5:-$(dirname "$cli")/../service/pellowbank-service.exe}
wine=${PB_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
work=$(mktemp -d /tmp/pb-wine-cli.XXXXXX)
export WINEDEBUG=-all
unset PELLOWBANK_SERVER PELLOWBANK_DEV_EMAIL
pids=()
prefixes=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for p in "${prefixes[@]}"; do WINEPREFIX=$p "$wineserver" -k 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"

new_prefix() {  # new_prefix DIR: an initialised prefix of its own
  mkdir -p "$1"
  WINEPREFIX=$1 "$wine" wineboot -i >/dev/null 2>&1
  prefixes+=("$1")
}

if [ -n "${WINEPREFIX:-}" ]; then
  first=$WINEPREFIX
else
  first=$work/first
  new_prefix "$first"
fi
second=$work/second
new_prefix "$second"

# Windows programs end their lines with CR LF.
run() { "$wine" "$cli" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

start_services "$devserver" "$site"
out=$work/out
export WINEPREFIX=$first

run --version >"$out"; check "version" 0 $? '^pellowbank-cli ' "$out"
run status >"$out"; check "status signed out" 1 $? 'not signed in' "$out"
PELLOWBANK_DEV_EMAIL=win@example.test run --server "$api" login >"$out"
check "login with a development address" 0 $? 'signed in as win@example.test' "$out"
identity=$(find "$first/drive_c/users" -path '*/AppData/Roaming/pellowbank/identity.json' 2>/dev/null | head -n1)
[ -n "$identity" ]; check "identity.json under %AppData%\\pellowbank" 0 $?
grep -q '"key": "' "$identity" 2>/dev/null; check "the key is stored sealed" 0 $?
run status >"$out"; check "status signed in" 0 $? "server: $api" "$out"
run doctor --port "$port" >"$out"; check "doctor: every check passes" 0 $? "^ok +port $port: localhost:$port answers$" "$out"
run completion powershell >"$out"
check "completion powershell" 0 $? "^Register-ArgumentCompleter -Native -CommandName 'pellowbank-cli', 'pellowbank-cli.exe'" "$out"
run me --json >"$out"
check "the device is named after this computer" 0 $? "\"name\":\"$(hostname)\"" "$out"

"$wine" "$cli" tunnel --port "$port" --name win-site 2>"$work/tunnel.log" &
tpid=$!
pids+=($tpid)
wait_line "$work/tunnel.log" 'tunnel ready: ' 300; check "tunnel ready" 0 $? 'tunnel ready: http://win-site\.' "$work/tunnel.log"
url=$(grep -m1 'tunnel ready: ' "$work/tunnel.log" | sed 's/.*tunnel ready: //' | tr -d '\r')
curl -s -m 20 -o "$work/page" "$url/"; check "a request through the tunnel" 0 $? 'Hello from a local site' "$work/page"
wait_line "$work/tunnel.log" 'GET / -> 200 OK'; check "the request in the tunnel log" 0 $?
kill "$tpid" 2>/dev/null; wait "$tpid" 2>/dev/null

# The same as JSON lines (the console's CR LF taken off).
"$wine" "$cli" tunnel --port "$port" --name win-site --json >"$work/json.raw" 2>"$work/json.err" &
tpid=$!
pids+=($tpid)
wait_line "$work/json.raw" '"event":"ready"' 300
tr -d '\r' <"$work/json.raw" >"$work/json.out"
check "JSON: ready" 0 $? '^\{"event":"ready","time":"[^"]+","url":"http://win-site\.[^"]+"\}$' "$work/json.out"
curl -s -m 20 -o /dev/null "$url/"
wait_line "$work/json.raw" '"event":"request"' 100
tr -d '\r' <"$work/json.raw" >"$work/json.out"
check "JSON: a request" 0 $? '^\{"event":"request","time":"[^"]+","method":"GET","path":"/","status":"200 OK","status_code":200,"failed":false,"duration_us":[0-9]+\}$' "$work/json.out"
kill "$tpid" 2>/dev/null; wait "$tpid" 2>/dev/null

# --qr: the code in half blocks under the ready line, UTF-8 as on Linux.
"$wine" "$cli" tunnel --port "$port" --name win-site --qr 2>"$work/qr.log" &
tpid=$!
pids+=($tpid)
wait_line "$work/qr.log" 'tunnel ready: ' 300
sleep 1
kill "$tpid" 2>/dev/null; wait "$tpid" 2>/dev/null
drawn=$(tr -d '\r' <"$work/qr.log" | grep -c $'^\e\\[30;107m.*\e\\[0m$')
[ "$drawn" -ge 15 ]; check "--qr: the code drawn in half blocks ($drawn lines)" 0 $? '▀' "$work/qr.log"

# Another prefix is another Windows user. Wine's DPAPI seals with one fixed
# key for every prefix, so there the copy may open; on Windows it must not.
other=$(find "$second/drive_c/users" -maxdepth 3 -path '*/AppData/Roaming' | grep -v '/Public/' | head -n1)
mkdir -p "$other/pellowbank" && cp "$identity" "$other/pellowbank/"
WINEPREFIX=$second run status >"$out"
status=$?
if [ $status -eq 0 ] && grep -q "server: $api" "$out"; then
  echo "skip a login copied to another user: this wine's DPAPI does not tell prefixes apart"
else
  check "a login copied to another user is refused" 1 $status 'saved login cannot be used on this computer; log in again' "$out"
fi

# A login saved by the Linux client (its own sealing) copied to Windows.
XDG_CONFIG_HOME=$work/linux/config XDG_DATA_HOME=$work/linux/data XDG_CACHE_HOME=$work/linux/cache \
  PELLOWBANK_DEV_EMAIL=linux@example.test "$linux_cli" --server "$api" login >"$out" 2>&1
check "login with the Linux client" 0 $? 'signed in as linux@example.test' "$out"
cp "$work/linux/config/pellowbank/identity.json" "$other/pellowbank/identity.json"
WINEPREFIX=$second run status >"$out"
check "a login from another computer is refused" 1 $? 'saved login cannot be used on this computer; log in again' "$out"

# A tunnel service: Task Scheduler as far as wine's goes. It registers a
# task in \Pellowbank and removes it, and keeps its description, but holds
# no sign-in trigger or action, lists no tasks and starts none, so what
# only Windows shows is in docs/windows-shell.md's checklist. The runner
# itself runs here: a refused tunnel is not started again.
"$wineserver" -k
for _ in 1 2 3; do "$wine" net start schedule 2>&1 | tr -d '\r' | grep -q 'started successfully' && break; sleep 1; done
mkdir -p "$work/bin"
cp "$cli" "$runner" "$work/bin/"
svc() { "$wine" "$work/bin/pellowbank-cli.exe" service "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
task="$first/drive_c/windows/system32/tasks/Pellowbank/tunnel-win-svc"
svc install --port "$port" --name win-svc >"$out"
check "service install registers the task" 0 $? "^installed the task \\\\Pellowbank\\\\tunnel-win-svc: localhost:$port published as win-svc" "$out"
[ -f "$task" ]; check "the task is in \\Pellowbank" 0 $?
svc status --name win-svc >"$out"; check "service status reads the task back" 0 $? "^win-svc: [a-z]+ \(.*\), localhost:$port$" "$out"
svc install --port "$port" --name Bad_Name >"$out"; check "service install: the same name rule" 2 $? 'name must be' "$out"
svc uninstall --name win-svc >"$out"; check "service uninstall" 0 $? '^uninstalled the task \\Pellowbank\\tunnel-win-svc$' "$out"
[ ! -f "$task" ]; check "the task is gone" 0 $?
svc status --name win-svc >"$out"; check "service status after uninstall" 1 $? 'no tunnel service is installed for win-svc' "$out"
# "admin" passes the name rule but the server refuses it: exit 3, no restart.
"$wine" "$work/bin/pellowbank-service.exe" run --name admin --port "$port" \
  --cli "$("$wine" winepath -w "$work/bin/pellowbank-cli.exe" 2>/dev/null | tr -d '\r')" >/dev/null 2>&1
check "the runner stops after a refusal" 3 $?
log=$(find "$first/drive_c/users" -path '*/pellowbank/services/admin.log' 2>/dev/null | head -n1)
tr -d '\r' <"${log:-/dev/null}" >"$work/service.log"
grep -q '^error: ' "$work/service.log" && grep -q 'not started again until installed again' "$work/service.log"
check "its log holds the tunnel's output and why it stopped" 0 $? '' "$work/service.log"

run release-name win-site >"$out"; check "release-name" 0 $? 'released win-site' "$out"
run logout >"$out"; check "logout" 0 $? 'signed out' "$out"
[ -f "$identity" ]; check "identity file removed" 1 $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
