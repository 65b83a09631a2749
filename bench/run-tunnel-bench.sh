#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: the development server, pellowbank-cli
# and a local site, all on loopback (see bench/tunnel_bench.cpp).
#   bench/run-tunnel-bench.sh            the full run (about two minutes)
#   bench/run-tunnel-bench.sh --quick    shorter figures, 32 MiB transfers
# Other arguments go to tunnel_bench (--only small|transfer|memory).
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Other builds on this machine take the same lock.
if command -v flock >/dev/null 2>&1; then
  flock /tmp/pb-build.lock cmake --build "$build" -j2 --target tunnel_bench
else
  cmake --build "$build" -j2 --target tunnel_bench
fi
exec "$build/bench/tunnel_bench" "$@"
