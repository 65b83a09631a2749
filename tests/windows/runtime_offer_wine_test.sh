#!/usr/bin/env bash
# The desktop program on a computer without the WebView2 runtime (wine has
# none): it offers the runtime before making its window, and every way the
# offer can end is exit 1 with the reason in its log (and, but for "No", in a
# box). The installer runs only when the expected publisher signed it (a
# test authority and osslsigncode stand in for the real ones), not elevated,
# from a folder of its own, unable to be changed while it runs. The offer is
# found and answered as a user would, on an own Xvfb display; a screenshot of
# it goes to ARTIFACTS/webview2-offer.png.
#   runtime_offer_wine_test.sh BUILD_WIN_DIR ARTIFACTS_DIR
# The program's installer address is https://localhost:PORT/webview2-setup.exe
# (PORT from the build, PB_TEST_INSTALLER_PORT), served here by openssl's
# s_server with a test authority that the prefix trusts.
set -uo pipefail
build=$(realpath "$1") artifacts=$(realpath -m "$2")
wine=${PB_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
port=$(sed -n 's/^PB_TEST_INSTALLER_PORT:STRING=//p' "$build/CMakeCache.txt")
bin=$build/tests/windows
work=$(mktemp -d /tmp/pb-wine-offer.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
pids=()
failures=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
windows_path() { echo "Z:${1//\//\\}"; }

for tool in Xvfb xdotool xwd xwdtopnm pnmtopng openssl osslsigncode; do
  command -v "$tool" >/dev/null || { echo "runtime_offer_wine_test: $tool is missing (scripts/install-deps.sh windows)"; exit 1; }
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "runtime_offer_wine_test: port $port is taken; configure PB_TEST_INSTALLER_PORT"; exit 1
fi
mkdir -p "$artifacts" "$work/serve" "$WINEPREFIX"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
"$wine" wineboot -i >/dev/null 2>&1

# A test authority the prefix trusts, its leaf for localhost, and a leaf that
# nobody vouches for. The authority signs with RSA: wine's chain check
# rejects an ECDSA signature whose r or s is shorter than 32 bytes (about one
# random signature in 128) with "certificate signature failure".
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=Offer Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost'
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n' >leaf.ext
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -extfile leaf.ext -out leaf.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key -out stranger.pem \
    -days 2 -subj '/CN=localhost' -addext subjectAltName=DNS:localhost
  # Code signing: the publisher the test program expects, and another one.
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' >sign.ext
  serial=20
  for who in signer:'Pellowbank Offer Test' other:'Someone Else'; do
    openssl req -newkey rsa:2048 -nodes -keyout "${who%%:*}.key" -out "${who%%:*}.csr" -subj "/O=${who#*:}/CN=${who#*:}"
    openssl x509 -req -in "${who%%:*}.csr" -CA ca.pem -CAkey ca.key -set_serial $((serial++)) -days 2 -extfile sign.ext \
      -out "${who%%:*}.pem"
    cat "${who%%:*}.pem" ca.pem >"${who%%:*}-chain.pem"
  done
) >/dev/null 2>&1 || { echo "FAIL: test certificates"; exit 1; }
"$wine" "$bin/pb_trust_root.exe" "$(windows_path "$work/ca.pem")" || { echo "FAIL: trusting the test authority"; exit 1; }
# installer WHO: the fake installer as served next, signed by WHO (signer,
# other), unsigned (none) or signed by the signer and then changed (tampered).
installer() {
  local to=$work/serve/webview2-setup.exe
  case $1 in
    none) cp "$bin/pb_fake_installer.exe" "$to" ;;
    signer | other)
      rm -f "$to"
      osslsigncode sign -certs "$work/$1-chain.pem" -key "$work/$1.key" -h sha256 -n "Offer test" \
        -in "$bin/pb_fake_installer.exe" -out "$to" >/dev/null || { echo "FAIL: signing"; exit 1; } ;;
    tampered)
      installer signer
      printf 'X' | dd of="$to" bs=1 seek=100 conv=notrunc 2>/dev/null ;;  # inside the DOS stub's text
  esac
  : >"$work/installer-record.txt"
}
installer signer
export PB_FAKE_INSTALLER_RECORD
PB_FAKE_INSTALLER_RECORD=$(windows_path "$work/installer-record.txt")

server=
serve() {  # serve CERT KEY: the download server, in place of any before it
  stop_server
  (cd "$work/serve" && exec openssl s_server -accept "127.0.0.1:$port" -cert "$work/$1" -key "$work/$2" -WWW -quiet \
    >/dev/null 2>&1) &
  server=$!
  pids+=("$server")
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; sleep 0.1; done
  echo "FAIL: the download server did not start"; exit 1
}
stop_server() { [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; server=; }
# A download server on a slow link: it announces 4 MB and sends 2 KB every
# 100 ms (a minute at most), to the first client that completes a handshake.
serve_slowly() {
  stop_server
  python3 -c '
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv = socket.create_server(("127.0.0.1", int(sys.argv[1])))
srv.settimeout(90)
while True:
    conn, _ = srv.accept()
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        s.recv(65536)
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n")
        for _ in range(600):
            s.sendall(b"x" * 2048)
            time.sleep(0.1)
        break
    except OSError:
        conn.close()
' "$port" "$work/leaf.pem" "$work/leaf.key" >/dev/null 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; sleep 0.1; done
  echo "FAIL: the slow download server did not start"; exit 1
}

shots=0
# offer NAME KEY [WHILE] [DURING]: starts the program, runs WHILE (a
# function) once its offer shows, answers the offer with KEY, runs DURING
# once the progress window shows (with its id), and leaves its exit status
# in $rc, whether the progress window showed in $progress and its log in
# $work/NAME.log.
offer() {
  local name=$1 key=$2 while_shown=${3:-} during=${4:-} pid win=
  "$wine" "$bin/pellowbank-offer-test.exe" >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    win=$(xdotool search --name '^Pellowbank$' 2>/dev/null | head -n1)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$win" ]; then
    fail "$name: no offer appeared"; cat "$work/$name.log"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rc=-1; return
  fi
  sleep 0.5  # let the box paint before the first screenshot
  if [ $shots -eq 0 ]; then
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/webview2-offer.png" && shots=1
  fi
  [ -n "$while_shown" ] && "$while_shown"
  xdotool windowfocus "$win" 2>/dev/null
  xdotool key --window "$win" "$key"
  # A failure is shown in a box of its own, which is read and closed.
  boxes=0 progress=
  local seen=" $win "
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    if [ -z "$progress" ]; then
      progress=$(xdotool search --onlyvisible --name '^Pellowbank: WebView2$' 2>/dev/null | head -n1)
      if [ -n "$progress" ]; then
        sleep 0.5  # let it paint
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/webview2-$name-progress.png"
        [ -n "$during" ] && "$during" "$progress"
      fi
    fi
    box=$(xdotool search --onlyvisible --name '^Pellowbank$' 2>/dev/null | head -n1)
    if [ -n "$box" ] && [[ "$seen" != *" $box "* ]]; then
      seen+="$box "
      boxes=$((boxes + 1))
      sleep 0.5  # let it paint
      [ $boxes -eq 1 ] && xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/webview2-$name-box.png"
    fi
    # Until it goes: a key sent before the box takes input is lost. (The
    # offer's window may linger a moment; a key sent there would reach
    # whatever has the focus now.)
    if [ -n "$box" ] && [ "$box" != "$win" ]; then
      xdotool windowfocus "$box" 2>/dev/null
      xdotool key --window "$box" Return 2>/dev/null
      sleep 0.4
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: the program did not end"; kill "$pid" 2>/dev/null
  fi
  wait "$pid"
  rc=$?
}
expect() {  # expect NAME TEXT BOXES: exit 1 with TEXT in the log, after BOXES failure boxes
  if [ "$rc" -eq 1 ] && grep -qF -- "$2" "$work/$1.log" && [ "$boxes" -eq "$3" ]; then
    pass "$1"
  else
    fail "$1 (exit $rc and $boxes boxes, want 1 and \"$2\" and $3)"; cat "$work/$1.log"
  fi
}

# A second launch while the first one runs (its offer up) is the same user's
# second instance: it hands over (no window to find yet) and ends with 0.
second_launch() {
  local pid
  "$wine" "$bin/pellowbank-offer-test.exe" >"$work/second.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "second launch: still running after 20 s"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return
  fi
  wait "$pid"
  local src=$? offers
  offers=$(xdotool search --name '^Pellowbank$' 2>/dev/null | wc -l)
  if [ $src -eq 0 ] && [ "$offers" -eq 1 ]; then
    pass "second launch: handed over and ended with 0, one offer shown"
  else
    fail "second launch: exit $src, $offers offers shown"; cat "$work/second.log"
  fi
}

serve leaf.pem leaf.key
offer declined n second_launch
# The user's own choice needs no second box.
expect declined "the runtime's installation was declined: WebView2 runtime is not installed" 0
[ -s "$work/installer-record.txt" ] && fail "declined: the installer ran"

PB_FAKE_INSTALLER_SLEEP_MS=1500 offer installed y
expect installed "after its installer ran: WebView2 runtime is not installed" 1
[ -n "$progress" ] && pass "installed: progress shown while it ran" || fail "installed: no progress window"
record=$(tr -d '\r' <"$work/installer-record.txt" 2>/dev/null)
while IFS='|' read -r what want; do
  if grep -qF -- "$want" <<<"$record"; then pass "installed: $what"; else fail "installed: $what; the record: $record"; fi
done <<'CASES'
it ran with /silent /install|/silent /install
it could not change its own file while it ran|self: locked
its folder held nothing but itself|folder: MicrosoftEdgeWebview2Setup.exe
CASES
left=$(find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'pellowbank-*' -path '*Temp*' 2>/dev/null)
[ -z "$left" ] && pass "installed: its folder was removed" || fail "installed: left behind: $left"

# Only what the expected publisher signed runs.
while IFS='|' read -r name who reason <&3; do
  installer "$who"
  offer "$name" y
  expect "$name" "$reason" 1
  [ -s "$work/installer-record.txt" ] && fail "$name: the installer ran" || pass "$name: the installer never ran"
done 3<<'CASES'
unsigned|none|WebView2 runtime installer: its signature is not valid
other-publisher|other|WebView2 runtime installer: signed by "Someone Else", not by "Pellowbank Offer Test"
tampered|tampered|WebView2 runtime installer: its signature is not valid
CASES
installer signer

PB_FAKE_INSTALLER_EXIT=5 offer installer-failed y
expect installer-failed "WebView2 runtime installer failed with exit code 5" 1

serve stranger.pem stranger.key
offer untrusted y
expect untrusted "download of the WebView2 runtime installer: Get \"https://localhost:$port/webview2-setup.exe\": tls: failed to verify certificate" 1

# A slow download shows its progress and ends at the user's Cancel, with
# no box (the user's own choice) and nothing run.
cancel() { xdotool windowfocus "$1" 2>/dev/null; sleep 0.5; xdotool key --window "$1" Escape; }
: >"$work/installer-record.txt"
serve_slowly
offer cancelled y "" cancel
expect cancelled "the runtime's download was cancelled" 0
[ -n "$progress" ] && pass "cancelled: progress shown" || fail "cancelled: no progress window"
[ -s "$work/installer-record.txt" ] && fail "cancelled: the installer ran" || pass "cancelled: the installer never ran"

stop_server
offer server-down y
expect server-down "download of the WebView2 runtime installer: Get \"https://localhost:$port/webview2-setup.exe\": dial tcp" 1

[ -s "$artifacts/webview2-offer.png" ] && pass "screenshot: $artifacts/webview2-offer.png" || fail "screenshot"
echo "runtime offer tests: $failures failed"
[ $failures -eq 0 ]
