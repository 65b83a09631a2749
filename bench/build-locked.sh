#!/usr/bin/env bash
# Builds TARGET in BUILD_DIR under the machine's build lock, so that no two
# builds run at once. A caller that holds the lock already (for example
# `flock /tmp/pb-build.lock bench/run-chaos.sh`, so that a measurement is
# not disturbed either) passed its descriptor on to us: locking again would
# wait for ourselves.
#   bench/build-locked.sh BUILD_DIR TARGET
set -euo pipefail
build=$1 target=$2
lock=/tmp/pb-build.lock
held=
for fd in /proc/$$/fd/*; do
  [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && held=1
done
if [ -z "$held" ] && command -v flock >/dev/null 2>&1; then
  exec flock "$lock" cmake --build "$build" -j2 --target "$target"
fi
exec cmake --build "$build" -j2 --target "$target"
