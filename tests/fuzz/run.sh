#!/usr/bin/env bash
# Fuzzes every target for SECONDS each, starting from its seed corpus (a copy:
# what the run finds stays in the build folder), and prints executions and
# any crash per target. A crash's input is kept in BUILD/fuzz-artifacts; make
# it a seed in tests/fuzz/corpus/NAME once fixed.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -uo pipefail
build=$(realpath "$1") seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz-artifacts
mkdir -p "$out"
failed=0
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  bin=$build/tests/fuzz/${name}_fuzz
  [ -x "$bin" ] || { echo "FAIL $name: $bin is not built"; failed=1; continue; }
  work=$out/$name
  rm -rf "$work/corpus" && mkdir -p "$work/corpus" && cp "$seeds"/* "$work/corpus/"
  # One worker: the machine's other core is busy building.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  if [ $rc -eq 0 ]; then
    echo "PASS $name: ${runs:-?} executions in ${seconds}s, corpus $(ls "$work/corpus" | wc -l)"
  else
    echo "FAIL $name (exit $rc): $(ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* 2>/dev/null | head -n1)"
    grep -m5 -E "ERROR|SUMMARY|runtime error" "$work/log"
    failed=1
  fi
done
exit $failed
