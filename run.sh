#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh run
# Only the launcher and what it needs: the tests are built by ./test.sh.
if ! NUVRA_BUILD_TARGET=nuvra-launcher ./scripts/build.sh; then
  echo "run.sh: the build failed (its errors are above); there is no launcher to start" >&2
  exit 1
fi
launcher=build/src/shell/nuvra-launcher
if [ -x "$launcher" ]; then
  exec "$launcher" "$@"
fi
# The build went through without the window program: say which part is missing and why.
if ! cmake --build build --target help 2>/dev/null | grep -q '^nuvra-launcher:'; then
  echo "run.sh: the build has no nuvra-launcher target: src/shell was not configured (see the configure output of ./scripts/build.sh)" >&2
else
  echo "run.sh: the build finished but $launcher is missing or not executable" >&2
fi
exit 1
