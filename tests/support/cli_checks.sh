# Shared by the shell tests of pellowbank-cli: a scratch folder, result
# lines, waiting for a line of output, and the development server with a
# sample site on free loopback ports. Source it, then call `scratch NAME`, or
# set `work` (a scratch folder) and the `pids` array (processes to end at
# exit) yourself.

passed=0 failed=0

# scratch NAME: `work`, a scratch folder holding the client's XDG folders;
# `pids`, processes ended at exit, before the folder goes.
scratch() {
  work=$(mktemp -d "/tmp/pb-$1.XXXXXX")
  export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
  unset PELLOWBANK_SERVER PELLOWBANK_DEV_EMAIL
  pids=()
  trap end_scratch EXIT
}
end_scratch() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

check() {  # check NAME EXPECTED_STATUS ACTUAL_STATUS [grep-pattern file]
  local name=$1 want=$2 got=$3
  if [ "$want" != "$got" ]; then
    echo "FAIL $name: exit $got, want $want"; [ $# -ge 5 ] && sed 's/^/    /' "$5"; failed=$((failed + 1)); return
  fi
  if [ $# -ge 5 ] && ! grep -qE "$4" "$5"; then
    echo "FAIL $name: no '$4' in output:"; sed 's/^/    /' "$5"; failed=$((failed + 1)); return
  fi
  echo "ok   $name"; passed=$((passed + 1))
}

wait_line() {  # wait_line FILE PATTERN [tenths of a second]
  for _ in $(seq "${3:-100}"); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# start_services DEVSERVER SITE: sets api (the control server's address) and
# port (the site's).
start_services() {
  "$1" --listen 127.0.0.1:0 --public 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  wait_line "$work/server.out" '^public ' || { echo "FAIL devserver did not start"; exit 1; }
  api=$(grep -m1 '^api ' "$work/server.out" | cut -d' ' -f2)
  "$2" --port 0 >"$work/site.out" 2>/dev/null &
  pids+=($!)
  wait_line "$work/site.out" '^site ' || { echo "FAIL site did not start"; exit 1; }
  port=$(grep -m1 '^site ' "$work/site.out" | sed 's/.*://')
}
