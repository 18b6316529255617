#!/bin/sh
# Runs a browser test's script on the node that the PATH names when the test
# runs, not the one it named when build/ was configured (scripts/install-deps
# may have put a newer one ahead of it since). Without a node the test is
# skipped (77).
if ! command -v node >/dev/null 2>&1; then
  echo "no node on the PATH: skipped" >&2
  exit 77
fi
exec node "$@"
