#!/bin/sh
# ctest entry for the page-script browser tests.
# Exit 77 (skipped) only when there is no browser to drive; anything else
# missing is an install fault and fails.
set -eu
cd "$(dirname "$0")"
chromium="${OSTRUM_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "page-scripts: SKIPPED: $chromium not found (Debian package 'chromium')"
  exit 77
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  echo "page-scripts: node_modules missing: run 'npm ci' in tests/page-scripts" >&2
  exit 1
fi
exec node --test
