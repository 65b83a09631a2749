#!/usr/bin/env bash
# The desktop program's window under wine, with a stand-in WebView2 engine
# (tests/windows/standin) in place of the runtime that wine lacks: the real
# program and App, the Linux development server for the tunnel, a recording
# stand-in for the default browser, and message boxes answered by the engine
# as a user would. Each case runs the program on a scenario and reads the
# engine's journal of every call it received (arguments, thread, order).
#   window_wine_test.sh BUILD_WIN_DIR LINUX_BUILD_DIR
set -uo pipefail
build=$(realpath "$1") linux=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=${PB_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
bin=$build/tests/windows/standin
exe=$bin/pellowbank-standin-test.exe
app_id=$(sed -n 's/^PB_APP_ID:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/pb-wine-window.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset PELLOWBANK_SERVER PELLOWBANK_DEV_EMAIL
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/cli_checks.sh
source "$root/tests/support/cli_checks.sh"
windows_path() { echo "Z:${1//\//\\}"; }

for tool in Xvfb xdotool curl node; do
  command -v "$tool" >/dev/null || { echo "window_wine_test: $tool is missing"; exit 1; }
done
[ -f "$bin/WebView2Loader.dll" ] && [ -f "$exe" ] || { echo "window_wine_test: build the stand-in first"; exit 1; }
mkdir -p "$WINEPREFIX" "$work/bin"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
"$wine" wineboot -i >/dev/null 2>&1

# The default browser: wine's winebrowser runs the first program of this
# list, which records the address it was given.
printf '#!/bin/sh\necho "$1" >>%q\n' "$work/browser.txt" >"$work/bin/pb-browser-recorder"
chmod +x "$work/bin/pb-browser-recorder"
export PATH=$work/bin:$PATH
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d pb-browser-recorder /f >/dev/null 2>&1

start_services "$linux/src/devserver/pellowbank-devserver" "$linux/src/samplesite/pellowbank-sample-site"
page=https://app.pellowbank.invalid/

# window NAME [VAR=VALUE...]: runs the program on $work/NAME.scenario (the
# engine's `out` folder is $work/NAME.out), leaving the journal in
# $work/NAME.journal, its output in $work/NAME.log and its exit status in rc.
window() {
  local name=$1 pid; shift
  : >"$work/$name.journal"
  rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Local/pellowbank/debug.log
  mkdir -p "$work/$name.out"
  { echo "out $(windows_path "$work/$name.out")"; cat "$work/$name.scenario"; } >"$work/$name.run"
  env PB_STANDIN_SCENARIO="$(windows_path "$work/$name.run")" PB_STANDIN_JOURNAL="$(windows_path "$work/$name.journal")" \
    "$@" "$wine" "$exe" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 900); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "(the program did not end in 90 s)" >>"$work/$name.log"
    kill "$pid"
  fi
  wait "$pid"
  rc=$?
  cat "$WINEPREFIX"/drive_c/users/*/AppData/Local/pellowbank/debug.log >"$work/$name.debug" 2>/dev/null
}
scenario() { cat >"$work/$1.scenario"; }
journal() { tr -d '\r' <"$work/$1.journal"; }
# has NAME TEXT: the journal holds TEXT. grep -q stops reading early, so it
# must not sit at the end of a pipe under pipefail (the writer's SIGPIPE would
# turn a find into a miss).
has() { grep -qF -- "$2" < <(journal "$1"); }
# expect NAME WHAT TEXT: the journal has a line holding TEXT.
expect() {
  if has "$1" "$3"; then pass "$1: $2"; else fail "$1: $2 (no \"$3\" in the journal)"; fi
}
refuse() {  # refuse NAME WHAT TEXT: no line holds TEXT
  if has "$1" "$3"; then fail "$1: $2 (\"$3\" in the journal)"; else pass "$1: $2"; fi
}
# Where TEXT first shows in the journal (a byte offset: one batch of events
# is one line).
offset_of() { journal "$1" | grep -boF -- "$2" | head -n1 | cut -d: -f1; }
count() { journal "$1" | grep -cF -- "$2"; }
# in_order NAME TEXT...: each TEXT's first line comes after the one before.
in_order() {
  local name=$1 last=0 n; shift
  for t in "$@"; do
    n=$(offset_of "$name" "$t")
    if [ -z "$n" ] || [ "$n" -lt "$last" ]; then fail "$name: \"$t\" missing or out of order"; return; fi
    last=$n
  done
  pass "$name: in order: $*"
}
# clean NAME CODE: the exit status, no rule of the runtime broken, every
# object released, and the scenario ran to its end.
clean() {
  [ "$rc" -eq "$2" ] && pass "$1: exit $2" || { fail "$1: exit $rc, want $2"; sed 's/^/    /' "$work/$1.log"; }
  refuse "$1" "every call on the GUI thread" "[WRONG-THREAD]"
  refuse "$1" "nothing after Close" "[AFTER-CLOSE]"
  refuse "$1" "no scenario step timed out" "TIMEOUT"
  refuse "$1" "no unimplemented call" "NOTIMPL"
  expect "$1" "every object released at exit" "== live objects 0"
}
pass() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
call() { echo "post $page {\"id\":$1,\"method\":\"$2\",\"args\":${3:-[]}}"; }

# ---- start-up: settings, the page's files, the shim, the order ----
scenario startup <<EOF
wait navigated
get GET /
get GET /index.html
get GET /app.js
get GET /app.css
get GET /logo.png
get GET /nothing-here.js
get POST /index.html
close
EOF
window startup
clean startup 0
for s in "put_AreDevToolsEnabled FALSE" "put_AreDefaultContextMenusEnabled FALSE" "put_IsStatusBarEnabled FALSE" \
  "put_IsZoomControlEnabled FALSE" "put_AreHostObjectsAllowed FALSE" "put_IsWebMessageEnabled TRUE" \
  "put_AreBrowserAcceleratorKeysEnabled FALSE"; do
  expect startup "setting $s" "Settings.$s"
done
expect startup "background colour" "Controller.put_DefaultBackgroundColor 244,246,250,255"
expect startup "light theme" "Profile.put_PreferredColorScheme LIGHT"
expect startup "user data under LocalAppData" 'AppData\Local\pellowbank\WebView2'
expect startup "the page's filter" "AddWebResourceRequestedFilter ${page}* 0"
expect startup "the first size at 96 DPI" "Controller.put_Bounds 0,0 1120x720"
in_order startup "AddScriptToExecuteOnDocumentCreated" "Navigate $page" "Controller.MoveFocus"
[ "$(count startup "Navigate $page")" -eq 1 ] && pass "startup: one Navigate" || fail "startup: Navigate $(count startup "Navigate $page") times"
methods=$(sed -n '/kMethods\[\] = {/,/^};/s/^ *{"\([A-Za-z]*\)".*/\1/p' "$root/src/app/bridge.cpp")
# shellcheck disable=SC2086
if cmp -s "$work/startup.out/shim.js" <("$linux/tests/shell/shell_shim_print" webview2 $methods); then
  pass "startup: the injected shim is the shared page code's, with App's methods"
else
  fail "startup: the injected shim differs from shell_shim_print webview2 $methods"
fi
# The headers every page file carries, as the journal shows them: the CR LF
# between them shows as "||".
page_headers=$("$linux/tests/shell/shell_shim_print" headers | awk 'NR > 1 {printf "||"} {printf "%s", $0}')
while read -r file served type; do
  if cmp -s "$root/frontend/dist/$file" "$work/startup.out/GET-$served" &&
    has startup "get GET /$([ "$served" = _root ] || echo "$served"): 200 OK [Content-Type: $type||$page_headers]"; then
    pass "startup: /$served served byte-equal to frontend/dist/$file as $type, under the page's policy"
  else
    fail "startup: /$served"
  fi
done <<'EOF'
index.html _root text/html; charset=utf-8
index.html index.html text/html; charset=utf-8
app.js app.js text/javascript; charset=utf-8
app.css app.css text/css; charset=utf-8
logo.png logo.png image/png
EOF
expect startup "a missing file is 404" "get GET /nothing-here.js: 404"
expect startup "another method is 405" "get POST /index.html: 405"

# ---- the bridge: answers by id, out of order; refusals as on Linux ----
# A control server that takes connections and never answers holds Login.
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(16); print(s.getsockname()[1], flush=True); time.sleep(120)' \
  >"$work/silent.port" &
pids+=($!)
wait_line "$work/silent.port" '^[0-9]+$'
silent=http://127.0.0.1:$(cat "$work/silent.port")
scenario bridge <<EOF
wait navigated
$(call 1 State)
$(call 2 Nope)
$(call 3 Start '[0,"x"]')
post https://evil.example/ {"id":4,"method":"State","args":[]}
postjson $page {"id":5,"method":"State","args":[]}
post $page {"id":6,"method":7}
post $page this is not a call
$(call 8 CheckName '["x"]')
wait reply 1
wait reply 2
wait reply 3
wait reply 4
wait reply 5
wait reply 6
wait reply 8
$(call 10 Login)
$(call 11 State)
wait reply 11
$(call 12 CancelLogin)
wait reply 10
wait reply 12
$(call 13 Login)
reload
$(call 1 CancelLogin)
wait reply 1
sleep 1000
close
EOF
window bridge PELLOWBANK_SERVER="$silent" PELLOWBANK_DEV_EMAIL=win@example.test
clean bridge 0
while IFS='|' read -r id answer; do
  expect bridge "call $id answered: $answer" "PostWebMessageAsJson {\"id\":$id,$answer"
done <<'EOF'
1|"ok":true,"payload":"{\"loggedIn\":false,
2|"ok":false,"payload":"no_such_method"}
3|"ok":false,"payload":"port_invalid"}
4|"ok":false,"payload":"not allowed"}
5|"ok":false,"payload":"not allowed"}
6|"ok":false,"payload":"malformed bridge call"}
8|"ok":false,"payload":"not_logged_in"}
10|"ok":false,"payload":"cancelled"}
12|"ok":true,"payload":"null"}
EOF
in_order bridge 'PostWebMessageAsJson {"id":11,' 'PostWebMessageAsJson {"id":10,'
[ "$(count bridge 'PostWebMessageAsJson {"id":1,')" -eq 2 ] && pass "bridge: the new document's call 1 answered" ||
  fail "bridge: call 1 answered $(count bridge 'PostWebMessageAsJson {"id":1,') times"
refuse bridge "an answer for the old document is not sent into the new one" 'PostWebMessageAsJson {"id":13,'
grep -qF "a message without an id from $page was dropped" "$work/bridge.debug" &&
  pass "bridge: a message without an id is dropped and noted" || fail "bridge: the dropped message was not noted"

# ---- the page's own bridge script, under node, answered by the program ----
# The shim the program injected makes the calls; their records go through the
# real C++ and the answers it posted settle the shim's promises.
node "$root/tests/windows/shim_roundtrip.js" plan "$work/startup.out/shim.js" "$page" >"$work/roundtrip.scenario"
window roundtrip
clean roundtrip 0
while read -r line; do
  case $line in
    ok*) pass "${line#ok   }" ;;
    *) fail "${line#FAIL }" ;;
  esac
done < <(node "$root/tests/windows/shim_roundtrip.js" check "$work/startup.out/shim.js" "$work/roundtrip.journal" 2>&1)

# ---- events: sign in, Start, a public request, Stop ----
scenario events <<EOF
wait navigated
$(call 1 Login)
wait reply 1
$(call 2 Start "[$port,\"win-window\"]")
wait script "state":"online"
wait script tunnel:request
$(call 3 Stop)
wait script "state":"idle"
close
EOF
(
  wait_line "$work/events.journal" '"state":"online"' 600 || exit
  url=$(tr -d '\r' <"$work/events.journal" | grep -m1 -o '"url":"http[^"]*"' | cut -d'"' -f4)
  curl -s -m 20 -o "$work/events.page" "$url/hello"
) &
pids+=($!)
window events PELLOWBANK_SERVER="$api" PELLOWBANK_DEV_EMAIL=win@example.test
clean events 0
expect events "sign-in answered" 'PostWebMessageAsJson {"id":1,"ok":true,"payload":"\"win@example.test\""}'
in_order events '"tunnel:status",{"state":"connecting","name":"win-window"' '"state":"online","name":"win-window"' \
  '"tunnel:request",{' '"method":"GET","path":"/hello"' '"state":"idle","name":"win-window"'
refuse events "no question when idle" "== box"

# ---- the inspector through the bridge: a visitor's JSON POST, its detail,
# sent again as it was, and what Stop leaves ----
# The stand-in runs no page, so the calls the page would make are posted as
# it posts them; ids start at 1 in each run of the program.
scenario inspect <<EOF
wait navigated
$(call 1 Login)
wait reply 1
$(call 2 Start "[$port,\"win-inspect\"]")
wait script "state":"online"
wait script tunnel:request
sleep 500
$(call 3 Exchange '[1]')
wait reply 3
$(call 4 Replay '[1,null]')
wait reply 4
$(call 5 State)
wait reply 5
$(call 6 Stop)
wait script "state":"idle"
$(call 7 Exchange '[1]')
$(call 8 Replay '[1,null]')
wait reply 7
wait reply 8
close
EOF
(
  wait_line "$work/inspect.journal" '"state":"online"' 600 || exit
  url=$(tr -d '\r' <"$work/inspect.journal" | grep -m1 -o '"url":"http[^"]*"' | cut -d'"' -f4)
  curl -s -m 20 -o /dev/null -H 'Content-Type: application/json' --data-raw '{"win":true,"n":[1,2]}' "$url/"
) &
pids+=($!)
window inspect PELLOWBANK_SERVER="$api" PELLOWBANK_DEV_EMAIL=inspect@example.test
clean inspect 0
# payload ID: the text the program answered call ID with.
payload() {
  journal inspect | node -e 'let out = "";
    for (const l of require("fs").readFileSync(0, "utf8").split("\n")) {
      const at = l.indexOf("PostWebMessageAsJson ");
      const m = at < 0 ? null : JSON.parse(l.slice(at + 21));
      if (m && m.id === Number(process.argv[1])) out = m.payload;
    }
    process.stdout.write(out);' "$1"
}
while IFS='|' read -r id what check; do
  reply=$(payload "$id")
  if node -e 'const x = JSON.parse(process.argv[1]); process.exit(eval(process.argv[2]) ? 0 : 1);' "$reply" "$check" 2>/dev/null; then
    pass "inspect: $what"
  else
    fail "inspect: $what: ${reply:0:400}"
  fi
done <<'EOF'
3|Exchange gives the visitor's request, done|x.id === 1 && x.replayOf === 0 && x.state === 'done' && x.request.method === 'POST' && x.request.target === '/'
3|its body as pretty JSON|x.request.body.kind === 'json' && x.request.body.complete && x.request.body.text === JSON.stringify({ win: true, n: [1, 2] }, null, 2)
3|the local site's answer|x.answer.status === 200 && x.answer.reason === 'OK' && x.answer.body.text.includes('Hello from a local site')
3|time and timing|/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z$/.test(x.time) && x.statusMs >= 0 && x.totalMs >= x.statusMs
3|curl quoted for PowerShell, to the local site|x.replayable && /^curl\.exe '?http:\/\/localhost:\d+\/'? /m.test(x.curl) && x.curl.includes("WriteAllText($body, '{\"win\":true,\"n\":[1,2]}')") && x.curl.endsWith(' --data-binary "@$body"')
4|Replay gives a new exchange of the replay|x.id === 2 && x.replayOf === 1 && x.state === 'done' && x.failure === ''
4|the same request sent, the site answered|x.request.body.text === JSON.stringify({ win: true, n: [1, 2] }, null, 2) && x.answer.status === 200 && x.answer.body.text.includes('Hello from a local site')
5|capture is on|x.Capture === true
EOF
while IFS='|' read -r what re; do
  if grep -qE "$re" < <(journal inspect | grep -F ExecuteScript); then pass "inspect: $what"; else fail "inspect: $what (no $re)"; fi
done <<'EOF'
the visitor's event has its id, unmarked|"tunnel:request",\{"time":[0-9]+,"method":"POST","path":"/","status":"200 OK","failed":false,"ms":[0-9]+,"id":1\}
the replay's event has the next id, marked|"tunnel:request",\{"time":[0-9]+,"method":"POST","path":"/","status":"200 OK","failed":false,"ms":[0-9]+,"id":2,"replay":true\}
EOF
[ "$(journal inspect | grep -F ExecuteScript | grep -oF '"tunnel:request",{' | wc -l)" -eq 2 ] &&
  pass "inspect: two request events, the visitor's and the replay's" || fail "inspect: request events: $(journal inspect | grep -F ExecuteScript | grep -oF '"tunnel:request",{' | wc -l)"
expect inspect "Stop clears what was kept" 'PostWebMessageAsJson {"id":7,"ok":false,"payload":"no_such_exchange"}'
expect inspect "no replay without a tunnel" 'PostWebMessageAsJson {"id":8,"ok":false,"payload":"not_running"}'

# ---- a flood of visitors: every request reaches the page, in batches ----
# 3,000 requests at 32 at a time, then one that marks the end. Each must
# reach the page as an event or inside a "tunnel:shed" summary.
scenario flood <<EOF
wait navigated
$(call 1 Login)
wait reply 1
$(call 2 Start "[$port,\"win-flood\"]")
wait script "state":"online"
wait script /flood-done
$(call 3 Stop)
wait script "state":"idle"
close
EOF
(
  wait_line "$work/flood.journal" '"state":"online"' 600 || exit
  url=$(tr -d '\r' <"$work/flood.journal" | grep -m1 -o '"url":"http[^"]*"' | cut -d'"' -f4)
  curl -s -m 120 --parallel --parallel-max 32 -o /dev/null "$url/flood/[1-3000]"
  curl -s -m 20 -o /dev/null "$url/flood-done"
) &
pids+=($!)
# An account of its own: names count against each account's limit.
window flood PELLOWBANK_SERVER="$api" PELLOWBANK_DEV_EMAIL=flood@example.test
clean flood 0
events=$(journal flood | grep -F 'ExecuteScript' | grep -oF '"tunnel:request",{' | wc -l)
shed=$(journal flood | grep -oE '"tunnel:shed",\{"count":[0-9]+' | grep -oE '[0-9]+$' | awk '{n += $1} END {print n + 0}')
scripts=$(journal flood | grep -F 'ExecuteScript' | grep -cF '"tunnel:request",{')
[ $((events + shed)) -eq 3001 ] && pass "flood: 3,001 requests reached the page ($events events, $shed summed up)" ||
  fail "flood: $events events and $shed summed up, want 3,001"
echo "     flood: $events request events in $scripts scripts"
expect flood "the tunnel stopped after the flood" '"state":"idle","name":"win-flood"'

# ---- the policy table ----
scenario policy <<EOF
wait navigated
navigate https://example.com/page
navigate http://example.com/
navigate mailto:someone@example.com
navigate file:///C:/windows/win.ini
navigate ${page}index.html
frame https://example.com/ad
frame ${page}
newwindow https://example.org/
newwindow javascript:alert(1)
permission 1
permission 2
permission 3
permission 6
sleep 2000
close
EOF
window policy
clean policy 0
while IFS='|' read -r what line; do expect policy "$what" "$line"; done <<EOF
an https address leaves for the browser|== navigation https://example.com/page: cancelled
an http address leaves for the browser|== navigation http://example.com/: cancelled
a mail address goes nowhere|== navigation mailto:someone@example.com: cancelled
a file goes nowhere|== navigation file:///C:/windows/win.ini: cancelled
the page's own address stays|== navigation ${page}index.html: allowed
a frame cannot load another site|== frame navigation https://example.com/ad: cancelled
new windows are refused|== new window https://example.org/: handled
new windows are refused (script)|== new window javascript:alert(1): handled
the microphone is denied|== permission 1: denied
the camera is denied|== permission 2: denied
the location is denied|== permission 3: denied
the clipboard is denied|== permission 6: denied
EOF
opened=$(sort "$work/browser.txt" 2>/dev/null | tr '\n' ' ')
[ "$opened" = "http://example.com/ https://example.com/page https://example.org/ " ] &&
  pass "policy: the browser opened exactly the web addresses" || fail "policy: the browser opened: $opened"

# ---- closing: the question, No, a second close while it is open, Yes ----
scenario close <<EOF
answer no 1500
answer yes
wait navigated
$(call 1 Login)
wait reply 1
$(call 2 Start "[$port,\"win-close\"]")
wait script "state":"online"
close
wait journal == box "Pellowbank"
close
wait journal == box answered no
sleep 800
$(call 3 State)
wait reply 3
close
EOF
window close PELLOWBANK_SERVER="$api" PELLOWBANK_DEV_EMAIL=win@example.test
clean close 0
[ "$(count close '== box "')" -eq 2 ] && pass "close: one question per close, none stacked" ||
  fail "close: $(count close '== box "') questions"
expect close "the question's title, text and owner" \
  '== box "Pellowbank" "Tunnel ishlayapti. Ilova yopilsa, saytingiz internetdan uziladi.||Yopilsinmi?" owner=window'
expect close "No keeps the tunnel" '"id":3,"ok":true,"payload":"{\"loggedIn\":true,\"email\":\"win@example.test\",\"version\":\"1.0.0-beta\",\"tunnel\":{\"state\":\"online\"'
[ "$(count close "Controller.Close")" -eq 1 ] && pass "close: the view closed once" || fail "close: Controller.Close $(count close Controller.Close) times"
wait_line "$work/server.log" 'tunnel name=win-close ended=peer close=1000' 50 &&
  pass "close: Yes ended the tunnel in good order" || fail "close: the tunnel did not end with 1000"

# ---- signing out: no question, the tunnel and the log closed in good order ----
scenario endsession <<EOF
wait navigated
$(call 1 Login)
wait reply 1
$(call 2 Start "[$port,\"win-signout\"]")
wait script "state":"online"
endsession
EOF
window endsession PELLOWBANK_SERVER="$api" PELLOWBANK_DEV_EMAIL=win@example.test
clean endsession 0
expect endsession "sign-out is never held up" "== WM_QUERYENDSESSION answered 1"
refuse endsession "no question at sign-out" "== box"
wait_line "$work/server.log" 'tunnel name=win-signout ended=peer close=1000' 50 &&
  pass "endsession: the tunnel ended in good order" || fail "endsession: the tunnel did not end with 1000"
grep -qF "the session ends: stopping" "$work/endsession.debug" && pass "endsession: noted in the debug log" ||
  fail "endsession: no note in the debug log"

# ---- minimise, restore, move, focus ----
scenario window <<EOF
wait navigated
minimize
wait next Controller.put_IsVisible FALSE
restore
wait next Controller.put_IsVisible TRUE
move 40 50
wait next Controller.NotifyParentWindowPositionChanged
focus
wait next Controller.MoveFocus
pageclose
EOF
window window
# Each `wait next` above held: the view hidden when minimised, shown when
# restored, told of the move, and focus given to the page.
clean window 0
refuse window "window.close() reaches the window" "window.close(): no handler"

# ---- the runtime's processes fail ----
scenario crash <<EOF
wait navigated
$(call 1 State)
wait reply 1
crash renderer
wait next == document 2
crash browser
wait next Navigate $page
$(call 2 State)
wait reply 2
close
EOF
window crash
clean crash 0
in_order crash "ProcessFailedEventArgs.get_ProcessFailedKind" "[gui] Reload" "== document 2"
[ "$(count crash CreateCoreWebView2EnvironmentWithOptions)" -eq 2 ] && [ "$(count crash "Settings.put_AreDevToolsEnabled")" -eq 2 ] &&
  pass "crash: a new environment and view after the browser process ended" || fail "crash: the view was not made again"
second_env=$(journal crash | grep -boF "CreateCoreWebView2EnvironmentWithOptions" | sed -n 2p | cut -d: -f1)
[ -n "$second_env" ] && [ "$(offset_of crash Controller.Close)" -lt "$second_env" ] &&
  pass "crash: the old view closed before the new environment" || fail "crash: the old view was not closed first"
grep -qF "its browser process ended" "$work/crash.debug" && pass "crash: noted" || fail "crash: not noted"

# ---- a creation step that fails: exit 1 with its reason, shown in a box ----
while IFS='|' read -r name line reason; do
  printf '%s\nanswer ok\n' "$line" | scenario "$name"
  window "$name"
  # Standard error has it before startup ran; the debug log always.
  if [ "$rc" -eq 1 ] && grep -qF "the window could not be opened: $reason" "$work/$name.debug"; then
    pass "$name: exit 1 with \"$reason\" in the debug log"
  else
    fail "$name: exit $rc"; sed 's/^/    /' "$work/$name.log"
  fi
  expect "$name" "the reason shown in a box" "== box \"Pellowbank\" \"Pellowbank oynasini ochib bo'lmadi.||$reason"
  refuse "$name" "no rule of the runtime broken" "[WRONG-THREAD]"
done <<'EOF'
env-sync|fail environment sync 0x80070005|WebView2: cannot create the environment
env-async|fail environment async 0x80070005|WebView2: cannot create the environment
view-sync|fail controller sync 0x8007000e|WebView2: cannot create the view
view-async|fail controller async 0x8007000e|WebView2: cannot create the view
script-sync|fail script sync 0x80004005|WebView2: cannot add the page's script
script-async|fail script async 0x80004005|WebView2: cannot add the page's script
navigate|fail navigate 0x80070057|WebView2: cannot open the page
EOF

# ---- single instance ----
scenario first <<EOF
wait navigated
minimize
wait next Controller.put_IsVisible FALSE
wait next Controller.put_IsVisible TRUE
close
EOF
window first &
first=$!
wait_line "$work/first.journal" 'put_IsVisible FALSE' 300
"$wine" "$exe" >"$work/second.log" 2>&1
src=$?
wait "$first"
[ $src -eq 0 ] && pass "second launch: exit 0" || fail "second launch: exit $src"
has first "put_IsVisible TRUE" && pass "second launch: the running window was restored" ||
  fail "second launch: the running window stayed minimised"

# A copy holds the instance without a window to take the hand-over.
"$wine" "$build/tests/windows/pb_hold_mutex.exe" "$app_id" 30 &
holder=$!
pids+=("$holder")
sleep 2
"$wine" "$exe" >"$work/orphan.log" 2>&1 &
orphan=$!
pids+=("$orphan")
box=
for _ in $(seq 150); do
  box=$(xdotool search --name '^Pellowbank$' 2>/dev/null | head -n1)
  [ -n "$box" ] && break
  sleep 0.2
done
[ -n "$box" ] && pass "failed hand-over: the second launch says so in a box" || fail "failed hand-over: no box"
[ -n "$box" ] && xdotool key --window "$box" Return
for _ in $(seq 100); do kill -0 "$orphan" 2>/dev/null || break; sleep 0.1; done
wait "$orphan"
orc=$?
[ $orc -eq 1 ] && grep -qF "Pellowbank is already running, but its window did not answer" "$work/orphan.log" &&
  pass "failed hand-over: exit 1 with the reason" || fail "failed hand-over: exit $orc"
kill "$holder" 2>/dev/null

echo "window tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
