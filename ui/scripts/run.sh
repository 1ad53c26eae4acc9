#!/bin/sh
# Runs one of the page's tools from ui/node_modules; fails clearly when the
# packages were never installed (scripts/install-deps installs them).
set -eu
cd "$(dirname "$0")/.."
if [ ! -d node_modules ]; then
  echo "ui/node_modules is missing: run scripts/install-deps" >&2
  exit 1
fi
case "$1" in
  build) node_modules/.bin/tsc --noEmit -p . && exec node_modules/.bin/vite build --logLevel warn ;;
  unit) exec node_modules/.bin/vitest run ;;
  lint) exec node_modules/.bin/eslint --max-warnings 0 . ;;
  strings) exec node scripts/check-keys.mjs ;;
  browser) exec node --test --test-concurrency=1 tests/browser/ ;;
  # The browser tests again, writing a picture of every state to test-results/shots/.
  shots) VOR_UI_SHOTS=1 exec node --test --test-concurrency=1 tests/browser/ ;;
  *) echo "unknown step: $1" >&2; exit 2 ;;
esac
