#!/usr/bin/env bash
# Builds and runs the network benchmark (bench/net_bench.cpp) on the network
# rig (tests/net/rig.sh): the servers and visitors here, the clients and the
# local site across the link emulator, in namespaces of the run's own.
# Needs root and /dev/net/tun.
#   bench/run-net-bench.sh            every link (about fifteen minutes)
#   bench/run-net-bench.sh --quick    four links, 5 MiB transfers
# On a shared machine, run it under the build lock:
#   flock /tmp/pb-build.lock bench/run-net-bench.sh
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ -z "${PB_IN_NAMESPACE:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  bash bench/build-locked.sh "$build" net_bench
  exec unshare -n env PB_IN_NAMESPACE=1 bash "$0" "$@"
fi
source tests/net/rig.sh
dir=$(mktemp -d /tmp/pb-net-bench.XXXXXX)
trap 'for p in "${rig_pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
rig_up "$build/tests/net/link_emulator" "$dir" 3600 || { echo "the rig could not be made"; exit 1; }
PB_RIG_NSENTER=$(command -v nsenter) PB_RIG_HOLDER=$rig_holder PB_RIG_FIFO=$dir/link.in PB_RIG_ANSWERS=$rig_out "$build/bench/net_bench" "$@"
