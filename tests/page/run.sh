#!/usr/bin/env bash
# Runs the page's browser tests: the real files of frontend/dist in headless
# chromium (Debian's /usr/bin/chromium, or $CHROMIUM) through playwright-core.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# One browser at a time: the machine is shared with compiler jobs.
exec node --test --test-concurrency=1 --test-timeout=120000 \
  formatters.test.js startup.test.js session.test.js tunnel.test.js \
  requests.test.js inspect.test.js account.test.js layout.test.js shim.test.js a11y.test.js keyboard.test.js
