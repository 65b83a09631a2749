#!/usr/bin/env bash
# The main job on one machine: the development server, a sample site, and the
# client publishing it. Until the tunnel client is wired in, this builds what
# exists and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_BUILD_APP=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "pellowbank: the libraries are built; the tunnel demo is not wired in yet."
