#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: the development server, pellowbank-cli
# and a local site, all on loopback (see bench/tunnel_bench.cpp).
#   bench/run-tunnel-bench.sh            the full run (about three minutes)
#   bench/run-tunnel-bench.sh --quick    shorter figures, 32 MiB transfers
#   bench/run-tunnel-bench.sh --quick --inspect   our client with the inspector's
#                                        capture off and on, and what it costs
# Other arguments go to tunnel_bench (--only direct|small|transfer|memory).
# On a shared machine, run the whole of it under the build lock:
#   flock /tmp/pb-build.lock bench/run-tunnel-bench.sh
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash bench/build-locked.sh "$build" tunnel_bench
exec "$build/bench/tunnel_bench" "$@"
