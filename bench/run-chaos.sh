#!/usr/bin/env bash
# Builds and runs the chaos run (see bench/chaos.cpp): faults injected at
# random into a live tunnel carrying checked transfers.
#   bench/run-chaos.sh                   the short run for CI: 200 faults, a few minutes
#   bench/run-chaos.sh --faults 1000     a long run
# The seed is random unless --seed is given, and printed either way: a run
# that breaks an invariant names the seed that replays its schedule.
# Other arguments go to pellowbank-chaos. BUILD_DIR chooses the build folder
# (default: build). Exit status: 0 no invariant broken, 1 one broke.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash bench/build-locked.sh "$build" pellowbank-chaos
args=("$@")
[[ " $* " == *" --faults "* ]] || args+=(--faults 200)
[[ " $* " == *" --seed "* ]] || args+=(--seed "$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')")
exec "$build/bench/pellowbank-chaos" "${args[@]}"
