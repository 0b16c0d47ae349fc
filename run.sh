#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh run
./scripts/build.sh
if [ -x build/src/shell/nuvra-launcher ]; then
  exec build/src/shell/nuvra-launcher "$@"
fi
echo "built; the launcher window is not there yet"
