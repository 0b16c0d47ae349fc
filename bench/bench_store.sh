#!/usr/bin/env bash
# Runs the store benchmark and compares hash_file with sha1sum on the same 256 MiB file.
# Usage: bench/bench_store.sh path/to/bench_store
set -euo pipefail
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/big.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # both sides hash from a warm page cache

NUVRA_BENCH_FILE="$file" "$bin" --benchmark_format=console --benchmark_out="$work/out.json" \
  --benchmark_out_format=json

# Best of three sha1sum runs.
best_ns=""
for _ in 1 2 3; do
  t0=$(date +%s%N)
  sha1sum "$file" >/dev/null
  t1=$(date +%s%N)
  ns=$((t1 - t0))
  if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
done

python3 - "$work/out.json" "$best_ns" "$(stat -c %s "$file")" <<'PY'
import json, sys
out, sha_ns, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
bench = {b["name"]: b for b in json.load(open(out))["benchmarks"]}
ours = next(b["bytes_per_second"] for n, b in bench.items() if n.startswith("BM_HashFile"))
theirs = size / (sha_ns / 1e9)
mib = 1024 * 1024
print(f"hash_file: {ours / mib:8.1f} MiB/s")
print(f"sha1sum:   {theirs / mib:8.1f} MiB/s")
ratio = ours / theirs
print(f"ratio:     {ratio * 100:8.1f} % of sha1sum (goal >= 90 %) {'ok' if ratio >= 0.9 else 'BELOW GOAL'}")
get = next((b for n, b in bench.items() if n.startswith("BM_GetVerifiedWarm")), None)
if get:
    us = 1e6 / get["items_per_second"]
    print(f"get (warm, verified): {us:6.2f} us per file (goal < 50 us) {'ok' if us < 50 else 'ABOVE GOAL'}; "
          f"{get['read_bytes_per_get']:.0f} bytes read per get")
PY
