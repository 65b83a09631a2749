#!/usr/bin/env bash
# scripts/demo.sh as a person runs it with a display: the tunnel answers, the
# desktop app opens and stays up, and Ctrl-C ends the demo and everything it
# started. Ctrl-C is sent as SIGTERM: a job started in the background
# ignores SIGINT, and the demo treats both alike.
set -uo pipefail
root=$1
work=$(mktemp -d /tmp/pb-demo-test.XXXXXX)
demo_pid=
fail() {
  echo "FAIL: $*"
  echo "--- demo output"; cat "$work/out" 2>/dev/null
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null
  exit 1
}
trap 'rm -rf "$work"' EXIT
# No accessibility bus: nothing would end it after the test.
export NO_AT_BRIDGE=1

# A display of our own; the demo opens the app only when there is one.
xvfb-run -a -s "-screen 0 1280x800x24" bash -c "echo \$DISPLAY >'$work/display'; exec bash '$root/scripts/demo.sh'" \
  >"$work/out" 2>&1 &
xvfb_pid=$!
# xvfb-run starts the demo as its child: find it to send Ctrl-C to it alone.
for _ in $(seq 600); do
  grep -q "the desktop app is open" "$work/out" && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "the demo ended early"
  sleep 0.1
done
grep -q "the desktop app is open" "$work/out" || fail "the app was not opened in 60 s"
demo_pid=$(pgrep -P "$xvfb_pid" -f "scripts/demo.sh" | head -n1)
[ -n "$demo_pid" ] || fail "no demo process under xvfb-run"
app_pid=$(sed -n 's/.*the desktop app is open (pid \([0-9]*\).*/\1/p' "$work/out")
[ -n "$app_pid" ] || fail "the demo did not say the app's pid"
grep -q "HTTP/1.1 200" "$work/out" || fail "the visitor got no 200 through the tunnel"

sleep 3
kill -0 "$app_pid" 2>/dev/null || fail "the app did not stay up"

kill -TERM "$demo_pid"
for _ in $(seq 150); do
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$xvfb_pid" 2>/dev/null && { kill "$xvfb_pid"; fail "the demo did not end on SIGTERM within 15 s"; }
wait "$xvfb_pid"
kill -0 "$app_pid" 2>/dev/null && { kill "$app_pid"; fail "the app outlived the demo"; }
echo "PASS: demo with the desktop app"
