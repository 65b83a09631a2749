#!/usr/bin/env bash
# The main job on one machine: the development server, a sample local site,
# and pellowbank-cli publishing it under a public name; a request travels
# through the tunnel and shows in the tunnel's log. With a display, the
# desktop app opens too, signed in to the same server.
#   scripts/demo.sh           run until Ctrl-C
#   scripts/demo.sh --once    stop by itself after the first answer
set -euo pipefail
cd "$(dirname "$0")/.."

once=0
for a in "$@"; do
  case "$a" in
    --once) once=1 ;;
    *) echo "usage: scripts/demo.sh [--once]" >&2; exit 2 ;;
  esac
done

with_app=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "$once" = 0 ]; then with_app=1; fi

groups=(build)
[ "$with_app" = 1 ] && groups+=(app)
command -v curl >/dev/null 2>&1 || groups+=(test)
bash scripts/install-deps.sh "${groups[@]}"

build=build
app_flag=()
[ "$with_app" = 1 ] && app_flag=(-DPB_BUILD_APP=ON)
[ -f "$build/CMakeCache.txt" ] || app_flag=(-DPB_BUILD_APP=$([ "$with_app" = 1 ] && echo ON || echo OFF))
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${app_flag[@]}" >/dev/null
targets=(pellowbank-devserver pellowbank-cli pellowbank-sample-site)
[ "$with_app" = 1 ] && targets+=(pellowbank)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d /tmp/pellowbank-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Its own folders, so the demo never touches a real sign-in.
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data

# Waits until FILE has a line matching PATTERN (at most 20 s) and prints it.
wait_line() {
  local file=$1 pattern=$2
  for _ in $(seq 200); do
    if line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null); then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for '$pattern' in $file" >&2
  cat "$file" >&2 || true
  return 1
}

"$build"/src/devserver/pellowbank-devserver --listen 127.0.0.1:0 --public 127.0.0.1:0 \
  >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
api=$(wait_line "$work/server.out" '^api ' | cut -d' ' -f2)
public=$(wait_line "$work/server.out" '^public ' | cut -d' ' -f2)
echo "development server: control API $api, public front door $public"

"$build"/src/samplesite/pellowbank-sample-site --port 0 >"$work/site.out" 2>"$work/site.log" &
pids+=($!)
site=$(wait_line "$work/site.out" '^site ' | cut -d' ' -f2)
port=${site##*:}
echo "sample site: $site"

cli="$build/src/cli/pellowbank-cli"
PELLOWBANK_DEV_EMAIL=demo@example.test "$cli" --server "$api" login
"$cli" tunnel --port "$port" --name demo 2>"$work/tunnel.log" &
pids+=($!)
url=$(wait_line "$work/tunnel.log" 'tunnel ready: ' | sed 's/.*tunnel ready: //')
echo "public address: $url"

echo "a visitor asks for it:"
curl -sS -i "$url/" | head -n 1
wait_line "$work/tunnel.log" 'GET / -> ' >/dev/null
echo "the tunnel's log:"
sed 's/^/  /' "$work/tunnel.log"

if [ "$once" = 1 ]; then
  echo "demo: done"
  exit 0
fi
if [ "$with_app" = 1 ]; then
  PELLOWBANK_SERVER=$api PELLOWBANK_DEV_EMAIL=demo@example.test "$build"/src/app/pellowbank \
    >"$work/app.log" 2>&1 &
  app=$!
  pids+=($app)
  sleep 1
  if ! kill -0 "$app" 2>/dev/null; then
    echo "demo: the desktop app ended at once:" >&2
    cat "$work/app.log" >&2
    exit 1
  fi
  echo "the desktop app is open (pid $app, signed in as demo@example.test)"
fi
echo "open $url in a browser; Ctrl-C stops everything"
tail -n 0 -f "$work/tunnel.log" &
pids+=($!)
wait "${pids[0]}"
