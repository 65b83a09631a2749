#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the normal build, all C++ tests (unit, component, interop, end to end),
#      the Linux package, and the demo once with --once
#   2. address+undefined sanitizer build, unit and component tests
#   3. thread sanitizer build, the tests labelled "threads"
#   4. the page in headless Chromium
#   e2e: the real window under Xvfb, driven through WebKitWebDriver (after build)
#   5. the Windows cross build (mingw-w64, in build-win), its tests and
#      pellowbank-cli.exe against the development server, under wine64
# PB_STAGES="build e2e asan tsan page windows" picks stages; PB_JOBS sets build jobs.
set -uo pipefail
cd "$(dirname "$0")/.."

stages=${PB_STAGES:-"build e2e asan tsan page windows"}
jobs=${PB_JOBS:-$(nproc)}
summary=()
failed=0

bash scripts/install-deps.sh || { echo "installing packages failed"; exit 1; }

stage() {  # stage NAME COMMAND...
  local name=$1; shift
  local start=$SECONDS
  local log
  log=$(mktemp)
  echo "=== $name"
  if "$@" 2>&1 | tee "$log"; then
    summary+=("PASS  $name ($((SECONDS - start))s)")
  else
    # The end of a failing stage's output goes into the summary: CI shows only the last lines.
    summary+=("FAIL  $name ($((SECONDS - start))s)" "$(tail -n 15 "$log" | sed 's/^/      /')")
    failed=1
  fi
  rm -f "$log"
}

configure_build() {  # DIR [cmake args...] [-- targets...]
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; targets=(--target "$@"); }
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null && cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

run_ctest() {  # DIR [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@")
}

run_tsan_ctest() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L threads -j "$jobs"
}

wine64=/usr/lib/wine/wine64

# The desktop program needs the WebView2 SDK, which comes from NuGet through
# the .NET SDK; a machine without `dotnet` builds and tests the rest.
desktop=ON
command -v dotnet >/dev/null 2>&1 || desktop=OFF

windows_build() {
  local start=$SECONDS webview2=1
  if [ $desktop = OFF ]; then
    webview2=0
    echo "no .NET SDK (dotnet): the desktop program, its runtime-offer test and the MSI are left out"
  fi
  PB_WEBVIEW2=$webview2 bash scripts/build-windows-deps.sh build-win/deps || return 1
  echo "Windows dependencies ready ($((SECONDS - start))s)"
  cmake -S . -B build-win -G Ninja --no-warn-unused-cli --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DPB_BUILD_APP=$desktop >/dev/null || return 1
  cmake --build build-win -j "$jobs" || return 1
  if [ $desktop = ON ]; then
    cmake --build build-win --target msi || return 1
  fi
  echo "cross build done ($((SECONDS - start))s)"
  ls -l build-win/src/cli/pellowbank-cli.exe
  [ $desktop = OFF ] || ls -l build-win/src/app/pellowbank.exe build-win/pellowbank.msi
}

windows_ctest() {  # in a throw-away wine prefix
  local prefix rc
  prefix=$(mktemp -d /tmp/pb-wine.XXXXXX)
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all
    "$wine64" wineboot -i >/dev/null 2>&1
    run_ctest build-win -j "$jobs"
  )
  rc=$?
  WINEPREFIX=$prefix "$(dirname "$wine64")/wineserver" -k
  rm -rf "$prefix"
  return $rc
}

windows_cli() {  # needs the Linux development server, sample site and client
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null || return 1
  cmake --build build -j "$jobs" --target pellowbank-devserver pellowbank-sample-site pellowbank-cli || return 1
  PB_WINE64=$wine64 bash tests/windows/cli_wine_test.sh build-win/src/cli/pellowbank-cli.exe \
    build/src/devserver/pellowbank-devserver build/src/samplesite/pellowbank-sample-site build/src/cli/pellowbank-cli
}

# The window through a stand-in WebView2 engine, with the Linux development
# server and sample site for the tunnel.
windows_window() {
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null || return 1
  cmake --build build -j "$jobs" --target pellowbank-devserver pellowbank-sample-site shell_shim_print || return 1
  PB_WINE64=$wine64 bash tests/windows/window_wine_test.sh build-win build
}

# The package, its checks and (where the fresh-root tool is found) an install
# and removal with apt in a fresh Debian root.
package() {
  local tool=${PB_FRESH_MACHINE:-../shared/tools/fresh-machine.sh} deb
  cmake --build build --target deb || return 1
  deb=$(ls -t build/pellowbank_*.deb | head -1)
  [ -x "$tool" ] || tool=""
  tests/package/deb_test.sh "$deb" "$tool"
}

if [[ " $stages " == *" build "* ]]; then
  # Line tables only (-g1): enough for stack traces and profiles, and the
  # template-heavy sources compile a fifth to a third faster than with -g.
  stage "build" configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_BUILD_APP=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  stage "ctest" run_ctest build -j "$jobs"
  stage "package (.deb)" package
  stage "demo (unattended)" bash scripts/demo.sh --once
  # A short seeded chaos run; bench/run-chaos.sh --faults 1000 is the long one.
  stage "chaos (${PB_CHAOS_FAULTS:-60} faults)" bench/run-chaos.sh --faults "${PB_CHAOS_FAULTS:-60}" --seed 4242
fi
if [[ " $stages " == *" e2e "* ]]; then
  stage "e2e (real window)" tests/e2e/run.sh
fi
if [[ " $stages " == *" asan "* ]]; then
  # One clang build serves the address and undefined-behaviour sanitizer tests
  # and the fuzz targets (libFuzzer's coverage in every library).
  san=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPB_BUILD_APP=OFF -DPB_BUILD_BENCH=OFF
       -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPB_FUZZ=ON)
  stage "asan+ubsan build (clang, fuzz targets)" configure_build build-clang "${san[@]}" \
    -DPB_SANITIZE=address,undefined -- tests-unit tests-component
  stage "asan+ubsan ctest (fuzz seeds included)" run_ctest build-clang -L 'unit|component' -j "$jobs"
  stage "fuzz (${PB_FUZZ_SECONDS:-15} s a target)" tests/fuzz/run.sh build-clang "${PB_FUZZ_SECONDS:-15}"
fi
if [[ " $stages " == *" tsan "* ]]; then
  san=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPB_BUILD_APP=OFF -DPB_BUILD_BENCH=OFF)
  stage "tsan build" configure_build build-tsan "${san[@]}" -DPB_SANITIZE=thread -- tests-threads
  stage "tsan ctest" run_tsan_ctest
fi
if [[ " $stages " == *" page "* ]] && [ -x tests/page/run.sh ]; then
  stage "page tests" tests/page/run.sh
fi
if [[ " $stages " == *" windows "* ]]; then
  stage "windows build" windows_build
  stage "windows ctest (wine)" windows_ctest
  stage "windows cli (wine)" windows_cli
  if [ $desktop = ON ]; then
    stage "windows window (wine, stand-in engine)" windows_window
    stage "windows runtime offer (wine)" tests/windows/runtime_offer_wine_test.sh build-win build-win/test-artifacts
    stage "windows loader signature" tests/windows/loader_signature_test.sh \
      build-win/deps/webview2/native/x64/WebView2Loader.dll
    stage "windows installer (wine)" tests/windows/msi_wine_test.sh build-win/package-files \
      build-win/deps/webview2/native/x64/WebView2Loader.dll
  fi
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $failed
