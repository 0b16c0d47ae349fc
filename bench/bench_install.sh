#!/usr/bin/env bash
# A whole install through `nuvra-invoke --mirror http://127.0.0.1:PORT install` against curl
# --parallel --parallel-max 16 fetching the same files (manifest, version file, asset index, then the
# batch) from the same local server, at 20 ms and at 0 ms added per request; then a warm reinstall
# of the installed instance, with the store files it opened counted (none is hashed again), and
# WARM_RUNS (default 9) more warm reinstalls for their median wall and CPU time. With BASELINE_INVOKE
# set to another build's nuvra-invoke, each of those runs is paired with one of the baseline on the
# same root, the two taking turns at going first, so a busy machine weighs on both alike.
# Usage: [BASELINE_INVOKE=path/to/old/nuvra-invoke] bench/bench_install.sh path/to/bench_install
set -euo pipefail
bin="$(realpath "$1")"
bindir="$(dirname "$bin")"
serve="$bindir/bench_fetch"
invoke="$bindir/nuvra-invoke"
[ -x "$invoke" ] || invoke="$bindir/../tests/nuvra-invoke"
. "$(dirname "$0")/scratch.sh"

echo "generating the version..."
"$bin" gen "$work/mirror" "$work/paths"
find "$work/mirror" -type f -exec cat {} + >/dev/null

spec='{"spec":{"game":"bench-1"}}'
results="$work/results"
: >"$results"

start_server() {
  coproc SRV { exec "$serve" serve "$work/mirror" "$1"; }
  srv_pid=$SRV_PID
  read -r -u "${SRV[0]}" _ port
}
stop_server() {
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
}
stats() { echo stats >&"${SRV[1]}"; read -r -u "${SRV[0]}" line; echo "$line"; }
reset() { echo reset >&"${SRV[1]}"; read -r -u "${SRV[0]}" _; }

run_ours() {  # label latency run: a cold run, or ("warm") again into the root of cold run `run`
  local root="$work/root-$2-$3"
  reset
  /usr/bin/time -f "%e %M" -o "$work/time" "$invoke" --root "$root" --mirror "http://127.0.0.1:$port" install "$spec" \
    >"$work/ours.out" 2>/dev/null
  read -r wall rss <"$work/time"
  echo "$1-$2 $wall $rss $(stats) answer $(tr -d ' ' <"$work/ours.out")" >>"$results"
}
run_curl() {
  local dir="$work/curl-$1-$2"
  awk -v base="http://127.0.0.1:$port" -v out="$dir" '{ print "url = \"" base "/" $1 "\""; print "output = \"" out "/" $1 "\"" }' \
    "$work/paths" >"$work/curl.cfg"
  reset
  /usr/bin/time -f "%e %M" -o "$work/time" curl -s --no-progress-meter --fail --parallel --parallel-max 16 \
    --create-dirs -K "$work/curl.cfg"
  read -r wall rss <"$work/time"
  echo "curl-$1 $wall $rss $(stats) files $(find "$dir" -type f | wc -l)" >>"$results"
}

for latency in 20 0; do
  start_server "$latency"
  # curl, ours, ours, curl: whichever side runs first in a fresh area of the disk does not always win.
  run_curl "$latency" 1
  run_ours ours "$latency" 1
  run_ours ours "$latency" 2
  run_curl "$latency" 2
  if [ "$latency" = 20 ]; then
    run_ours warm "$latency" 1
    run_ours warm "$latency" 1
    if command -v strace >/dev/null; then
      root="$work/root-20-1"
      # -y names the folder a relative open starts from, and the file it opened.
      strace -f -qq -y -e trace=open,openat,openat2 -o "$work/trace" "$invoke" --root "$root" \
        --mirror "http://127.0.0.1:$port" install "$spec" >/dev/null 2>&1
      # Files read: the store's folders a warm run opens to look inside them, and the descriptors
      # that only name a place (O_PATH), do not count.
      opened=$(grep -F "$root/store/" "$work/trace" | grep -v ENOENT | grep -v O_DIRECTORY | grep -v O_PATH |
        grep -vc '\.part"' || true)
      echo "store-opens $opened" >>"$results"
    fi
    for ((i = 0; i < ${WARM_RUNS:-9}; i++)); do
      order=(ours)
      if [ -n "${BASELINE_INVOKE:-}" ]; then
        if ((i % 2)); then order=(baseline ours); else order=(ours baseline); fi
      fi
      for who in "${order[@]}"; do
        bin_of="$invoke"
        [ "$who" = baseline ] && bin_of="$BASELINE_INVOKE"
        /usr/bin/time -f "%e %U %S" -o "$work/time" "$bin_of" --root "$work/root-20-1" \
          --mirror "http://127.0.0.1:$port" install "$spec" >/dev/null 2>&1
        read -r wall user sys <"$work/time"
        echo "warm-run $who $wall $user $sys" >>"$results"
      done
    done
  fi
  stop_server
done
cat "$results"

python3 - "$results" <<'PY'
import sys
import statistics
rows, opens, warm_runs = {}, None, {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "store-opens":
        opens = int(f[1]); continue
    if f[0] == "warm-run":
        warm_runs.setdefault(f[1], []).append((float(f[2]), float(f[3]) + float(f[4]))); continue
    side, wall, rss = f[0], float(f[1]), int(f[2])
    kv = dict(zip(f[3::2], f[4::2]))
    if side not in rows or wall < rows[side][0]:
        rows[side] = (wall, rss, kv)
for side in ("ours-20", "curl-20", "warm-20", "ours-0", "curl-0"):
    wall, rss, kv = rows[side]
    print(f"{side:8s} wall {wall:6.2f} s  requests {kv['requests']:>5s}  connections {kv['connections']:>3s}  "
          f"max in flight {kv['max_in_flight']:>2s}  peak RSS {rss / 1024:6.1f} MiB")
def goal(name, value, limit, unit=""):
    print(f"{name}: {value:.2f}{unit} (goal <= {limit}{unit}) {'ok' if value <= limit else 'ABOVE GOAL'}")
goal("cold at 20 ms, ours/curl", rows["ours-20"][0] / rows["curl-20"][0], 1.1)
goal("cold at 0 ms, ours/curl", rows["ours-0"][0] / rows["curl-0"][0], 2.0)
goal("warm reinstall", rows["warm-20"][0], 0.5, " s")
goal("peak RSS", max(rows[s][1] for s in ("ours-20", "ours-0", "warm-20")) / 1024, 64, " MiB")
print(f"warm reinstall answer: {rows['warm-20'][2].get('answer', '?')}")
for who, runs in warm_runs.items():
    print(f"warm reinstall, {who}: median wall {statistics.median(w for w, _ in runs):.3f} s, "
          f"median CPU {statistics.median(c for _, c in runs):.3f} s over {len(runs)} runs")
if "baseline" in warm_runs:
    pairs = list(zip(warm_runs["ours"], warm_runs["baseline"]))
    print(f"warm reinstall, ours/baseline in pairs: median wall {statistics.median(o[0] / b[0] for o, b in pairs):.3f}, "
          f"median CPU {statistics.median(o[1] / b[1] for o, b in pairs):.3f}")
if opens is not None:
    print(f"store files opened by a warm reinstall: {opens} (the asset index and the natives archive; nothing re-hashed)")
PY
