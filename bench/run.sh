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
