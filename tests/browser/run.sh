#!/usr/bin/env bash
# Runs the browser tests in Debian's chromium. Installs playwright-core here (never a browser of its
# own) when it is missing.
set -euo pipefail
cd "$(dirname "$0")"
# A missing browser skips the tests (exit 77, CTest's skip code) unless KESTREL_REQUIRE_PEERS=1 asks
# for a failure.
if ! command -v chromium >/dev/null && [ -z "${CHROMIUM:-}" ]; then
    echo "browser tests: Debian's chromium is missing (apt-get install chromium)" >&2
    [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ] && exit 1
    exit 77
fi
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/typescript ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export CHROMIUM="${CHROMIUM:-$(command -v chromium)}"
exec node --test --test-reporter=spec "$@"
