#!/usr/bin/env bash
# pellowbank-cli against the development server: exit codes, outputs, the
# identity file, a refusal, and SIGINT with requests in flight.
#   cli_test.sh CLI DEVSERVER SAMPLESITE
set -uo pipefail
cli=$1 devserver=$2 site=$3
# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"
scratch cli-test

start_services "$devserver" "$site"
out=$work/out

"$cli" --help >"$out" 2>&1; check "help" 0 $? 'tunnel --port PORT --name NAME' "$out"
"$cli" --server http://127.0.0.1:9 --help >"$out" 2>&1; check "help after --server" 0 $? '^usage:' "$out"
"$cli" frobnicate >"$out" 2>&1; check "unknown command is a usage error" 2 $? 'usage:' "$out"
"$cli" tunnel --port 70000 --name x >"$out" 2>&1; check "port out of range" 2 $? '1 to 65535' "$out"
"$cli" status >"$out" 2>&1; check "status signed out" 1 $? 'not signed in' "$out"
"$cli" status --json >"$out" 2>&1; check "status --json signed out" 1 $? '^\{"signed_in":false\}$' "$out"
"$cli" tunnel --port "$port" --name x --json >"$out" 2>&1
check "tunnel --json signed out" 1 $? '^\{"event":"error","time":"[^"]+","code":"not_logged_in","message":"[^"]+"\}$' "$out"
"$cli" me >"$out" 2>&1; check "me signed out" 1 $? '^error: not_logged_in' "$out"
PELLOWBANK_SERVER=$api "$cli" doctor >"$out" 2>&1; check "doctor signed out" 1 $? '^failed +identity: not signed in' "$out"
grep -qE '^ +sign in: pellowbank-cli login$' "$out"; check "doctor: what to do" 0 $? '' "$out"
"$cli" --server http://127.0.0.1:9 login >"$out" 2>&1; check "login without a dev address and no Google settings" 1 $? '^error: google_not_configured' "$out"
PELLOWBANK_DEV_EMAIL=cli@example.test "$cli" --server http://127.0.0.1:9 login >"$out" 2>&1
check "login to a dead server" 1 $? '^error: network: ' "$out"
PELLOWBANK_DEV_EMAIL=cli@example.test "$cli" --server "$api" login >"$out" 2>&1
check "login" 0 $? 'signed in as cli@example.test' "$out"
[ -f "$XDG_CONFIG_HOME/pellowbank/identity.json" ]; check "identity file written" 0 $?
"$cli" status >"$out" 2>&1; check "status signed in" 0 $? "server: $api" "$out"
"$cli" doctor --port "$port" >"$out" 2>&1
grep -qE '^ok +identity: signed in as cli@example\.test \(device ' "$out" &&
  grep -qE '^ok +server: http://127\.0\.0\.1:[0-9]+ answers \(HTTP 401\) directly$' "$out" &&
  grep -qE '^skipped +clock: the server sent no Date header' "$out" &&
  grep -qE '^ok +account: the server accepts' "$out" && grep -qE "^ok +port $port: localhost:$port answers$" "$out"
check "doctor: a line for each check" 0 $? '' "$out"
"$cli" doctor --port 1 --json >"$out" 2>&1
check "doctor: a port nobody answers fails, as JSON" 1 $? '^\{"ok":false,"checks":\[.*\{"check":"port 1","status":"failed","detail":"nothing answers on localhost:1: [^"]+","suggestion":"[^"]+"\}' "$out"
"$cli" --version >"$out" 2>&1; check "--version names the commit" 0 $? '^pellowbank-cli [^ ]+ \(commit ([0-9a-f]{12}(\+changes)?|unknown)\)$' "$out"
"$cli" me --json >"$out" 2>&1; check "me --json" 0 $? '^\{"email":"cli@example.test","domain":' "$out"
"$cli" check-name good-name --json >"$out" 2>&1; check "check-name --json" 0 $? '"available":true' "$out"
"$cli" check-name Bad_Name >"$out" 2>&1; check "check-name refused" 0 $? 'not available \(name_invalid\)' "$out"

"$cli" tunnel --port "$port" --name x >"$out" 2>&1; check "a refused tunnel exits 3" 3 $? '^error: name_invalid' "$out"
"$cli" tunnel --port "$port" --name x --json >"$out" 2>"$work/json.err"
check "a refused tunnel's JSON line" 3 $? '^\{"event":"refused","time":"[^"]+","code":"name_invalid","message":".+"\}$' "$out"
[ ! -s "$work/json.err" ]; check "no log lines beside a refusal's JSON" 0 $?

# The tunnel's events as JSON lines: ready, each request, the end.
"$cli" tunnel --port "$port" --name cli-json --json >"$work/json.out" 2>"$work/json.err" &
jpid=$!
pids+=($jpid)
wait_line "$work/json.out" '"event":"ready"'
check "JSON: ready" 0 $? '^\{"event":"ready","time":"[0-9T:.-]+Z","url":"http://cli-json\.[^"]+"\}$' "$work/json.out"
jurl=$(grep -m1 '"event":"ready"' "$work/json.out" | sed 's/.*"url":"\([^"]*\)".*/\1/')
curl -s -o /dev/null "$jurl/" && curl -s -o /dev/null "$jurl/missing"
wait_line "$work/json.out" '"path":"/missing"'
check "JSON: a request" 0 $? '^\{"event":"request","time":"[^"]+","method":"GET","path":"/","status":"200 OK","status_code":200,"failed":false,"duration_us":[0-9]+\}$' "$work/json.out"
check "JSON: a request the site did not find" 0 $? '"path":"/missing","status":"404 Not Found","status_code":404,"failed":false' "$work/json.out"
kill -INT $jpid
wait $jpid; check "JSON: SIGINT ends with a stopped line" 0 $? '^\{"event":"stopped","time":"[^"]+"\}$' "$work/json.out"
[ ! -s "$work/json.err" ]; check "JSON: no log lines beside it" 0 $?
! grep -vqE '^\{"event":"(connecting|ready|request|stopped)","time":"[^"]+".*\}$' "$work/json.out"
check "JSON: one object per line, nothing else" 0 $? '' "$work/json.out"
# --inspect: each request line gains its id and headers, and the exchange's
# line follows with the same id, the sizes and the answer's headers.
"$cli" tunnel --port "$port" --name cli-json --inspect >"$out" 2>&1; check "--inspect without --json is a usage error" 2 $? 'adds to --json' "$out"
"$cli" tunnel --port "$port" --name cli-json --json --inspect >"$work/inspect.out" 2>"$work/inspect.err" &
ipid=$!
pids+=($ipid)
wait_line "$work/inspect.out" '"event":"ready"'
curl -s -o /dev/null -H 'X-Probe: <b>1</b>' -d 'a=1&b=2' "$jurl/missing"
wait_line "$work/inspect.out" '"event":"exchange"'
check "--inspect: the request line with its id and headers" 0 $? '^\{"event":"request",.*"path":"/missing",.*"id":[0-9]+,"headers":\[\["Host","cli-json\.[^"]+"\],.*\["X-Probe","\\u003cb\\u003e1\\u003c/b\\u003e"\]' "$work/inspect.out"
rid=$(grep -m1 '"event":"request"' "$work/inspect.out" | sed 's/.*"id":\([0-9]*\).*/\1/')
check "--inspect: the exchange line" 0 $? '^\{"event":"exchange","time":"[^"]+","failed":false,"duration_us":[0-9]+,"id":'"$rid"',"headers":\[.*\],"request_bytes":[0-9]+,"answer_bytes":[0-9]+,"request_body_size":7,"answer_body_size":[0-9]+\}$' "$work/inspect.out"
kill -INT $ipid
wait $ipid; check "--inspect: SIGINT ends with a stopped line" 0 $? '^\{"event":"stopped"' "$work/inspect.out"

# --qr: the code under the ready line, each line in its own colours.
"$cli" tunnel --port "$port" --name cli-json --qr 2>"$work/qr.log" &
qpid=$!
pids+=($qpid)
wait_line "$work/qr.log" 'tunnel ready: '
sleep 0.2
kill -INT $qpid
wait $qpid; check "--qr: the tunnel runs and stops" 0 $? 'tunnel ready: http://cli-json\.' "$work/qr.log"
drawn=$(grep -c $'^\e\\[30;107m.*\e\\[0m$' "$work/qr.log")
[ "$drawn" -ge 15 ]; check "--qr: the code drawn in half blocks ($drawn lines)" 0 $? '▀' "$work/qr.log"
"$cli" tunnel --port "$port" --name cli-json --qr --json >"$out" 2>&1; check "--qr with --json is a usage error" 2 $? 'take the ready line' "$out"
"$cli" status --json >"$out" 2>&1
check "status --json" 0 $? '^\{"signed_in":true,"email":"cli@example.test","server":"http://127\.0\.0\.1:[0-9]+","device_id":"[^"]+"\}$' "$out"

"$cli" tunnel --port "$port" --name cli-site 2>"$work/tunnel.log" &
tpid=$!
pids+=($tpid)
wait_line "$work/tunnel.log" 'tunnel ready: '; check "tunnel ready" 0 $? 'tunnel ready: http://cli-site\.' "$work/tunnel.log"
url=$(grep -m1 'tunnel ready: ' "$work/tunnel.log" | sed 's/.*tunnel ready: //')
curl -s -o "$work/page" "$url/" ; check "a request through the tunnel" 0 $? 'Hello from a local site' "$work/page"
wait_line "$work/tunnel.log" 'GET / -> 200 OK'; check "the request in the tunnel log" 0 $?
visitors=()
for i in 1 2 3 4 5; do curl -s -m 10 -o /dev/null "$url/" & visitors+=($!); done
kill -INT $tpid
wait $tpid; check "SIGINT stops the tunnel cleanly" 0 $?
wait_line "$work/server.log" 'tunnel name=cli-site ended=peer' 50
check "the server got the WebSocket close 1000" 0 $? 'tunnel name=cli-site ended=peer close=1000' "$work/server.log"
for v in "${visitors[@]}"; do wait "$v"; done
kill -0 $tpid 2>/dev/null; check "no tunnel process left" 1 $?

"$cli" release-name cli-site >"$out" 2>&1; check "release-name" 0 $? 'released cli-site' "$out"
"$cli" logout >"$out" 2>&1; check "logout" 0 $? 'signed out' "$out"
[ -f "$XDG_CONFIG_HOME/pellowbank/identity.json" ]; check "identity file removed" 1 $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
