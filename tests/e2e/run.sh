#!/usr/bin/env bash
# Runs the end-to-end tests: the real pellowbank window on an own Xvfb
# display, driven through WebKitWebDriver, against the development server and
# the sample site from the build folder (PB_BUILD_DIR, default ../../build).
# Screenshots go to $PB_BUILD_DIR/e2e-artifacts (or PB_E2E_ARTIFACTS);
# PB_E2E_KEEP=1 keeps the work folders (logs, identities) for a look.
set -euo pipefail
cd "$(dirname "$0")"

build=${PB_BUILD_DIR:-$(cd ../.. && pwd)/build}
for bin in src/app/pellowbank src/devserver/pellowbank-devserver src/samplesite/pellowbank-sample-site src/cli/pellowbank-cli; do
  if [ ! -x "$build/$bin" ]; then
    echo "e2e: $build/$bin is missing (build it with -DPB_BUILD_APP=ON)" >&2
    exit 1
  fi
done
for tool in Xvfb WebKitWebDriver xdotool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/install-deps.sh test)" >&2; exit 1; }
done

if [ ! -d node_modules/selenium-webdriver ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

export PB_BUILD_DIR=$build
# One window at a time: each file brings its own display, servers and windows.
exec timeout --kill-after=20 600 node --test --test-concurrency=1 --test-timeout=180000 window.test.js journey.test.js inspect.test.js
