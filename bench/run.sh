#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them. Not part of the tests.
# Usage: bench/run.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh test
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRA_BENCH=ON -DNUVRA_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
filter="${1:-}"
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "== $name"
  # A benchmark may come with a companion script that runs comparisons (bench/<name>.sh).
  if [ -f "bench/$name.sh" ]; then
    bash "bench/$name.sh" "$b"
  else
    "$b"
  fi
done
# The interface's log burst: Playwright on Debian's Chromium with the fake native side.
if [ -z "$filter" ] || [[ "ui_log_burst" == *"$filter"* ]]; then
  echo "== ui_log_burst"
  NUVRA_UI_DIST=build-bench/ui/dist NUVRA_APP_CONFIG=build-bench/ui/app.json node bench/ui_log_burst.mjs
fi
