#!/usr/bin/env bash
# Configures and builds into build/ (Ninja). Extra arguments go to cmake's configure step.
# With NUVRA_BUILD_TARGET set, only that target (and what it needs) is built.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
target=()
[ -n "${NUVRA_BUILD_TARGET:-}" ] && target=(--target "$NUVRA_BUILD_TARGET")
cmake --build build -j "$(nproc)" "${target[@]}"
