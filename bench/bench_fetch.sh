#!/usr/bin/env bash
# Compares fetch_all (limit 16) with curl --parallel --parallel-max 16 on the same URL list: 4,000
# files of 1-64 KiB and 20 of 8 MiB from a local server adding 20 ms to every request. Each side
# runs twice, each time into a new directory; the better run is reported.
# Usage: bench/bench_fetch.sh path/to/bench_fetch
set -euo pipefail
bin="$(realpath "$1")"
. "$(dirname "$0")/scratch.sh"

echo "generating files..."
"$bin" gen "$work/srv" "$work/manifest"
cat "$work"/srv/*/* >/dev/null  # the server reads from a warm page cache for both sides

coproc SRV { exec "$bin" serve "$work/srv" 20; }
srv_pid=$SRV_PID
read -r -u "${SRV[0]}" _ port
stats() { echo stats >&"${SRV[1]}"; read -r -u "${SRV[0]}" line; echo "$line"; }
reset() { echo reset >&"${SRV[1]}"; read -r -u "${SRV[0]}" _; }

results="$work/results"
: >"$results"
# Every run writes into a directory of its own and nothing is deleted until the end: ext4 without a
# journal skips inodes freed in the last minutes when it allocates, so creating files right after
# deleting thousands is several times slower.
run_ours() {
  local dir="$work/ours$1"
  mkdir -p "$dir"
  reset
  /usr/bin/time -f "%e %M" -o "$work/time" "$bin" fetch "$dir" "$port" "$work/manifest" 16 >"$work/ours.out"
  read -r wall rss <"$work/time"
  echo "ours $wall $rss $(stats) $(cat "$work/ours.out")" >>"$results"
}
run_curl() {
  local dir="$work/curl$1"
  # curl's config: every URL with its output file.
  awk -v out="$dir" '{ print "url = \"" $1 "\""; n = split($1, p, "/"); print "output = \"" out "/" p[n-1] "/" p[n] "\"" }' \
    "$work/manifest" >"$work/curl.cfg"
  reset
  /usr/bin/time -f "%e %M" -o "$work/time" curl -s --no-progress-meter --fail --parallel --parallel-max 16 \
    --create-dirs --connect-to "::127.0.0.1:$port" -K "$work/curl.cfg"
  read -r wall rss <"$work/time"
  local files
  files=$(find "$dir" -type f | wc -l)
  echo "curl $wall $rss $(stats) files $files" >>"$results"
}
# curl, ours, ours, curl: whichever side runs first in a fresh area of the disk does not always win.
run_curl 1
run_ours 1
run_ours 2
run_curl 2
cat "$results"

python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    side, wall, rss = f[0], float(f[1]), int(f[2])
    kv = dict(zip(f[3::2], f[4::2]))
    if side not in rows or wall < rows[side][0]:
        rows[side] = (wall, rss, kv)
for side in ("ours", "curl"):
    wall, rss, kv = rows[side]
    print(f"{side:5s} wall {wall:6.2f} s  requests {kv['requests']:>5s}  connections {kv['connections']:>3s}  "
          f"max in flight {kv['max_in_flight']:>2s}  peak RSS {rss / 1024:6.1f} MiB")
ratio = rows["ours"][0] / rows["curl"][0]
print(f"time ratio ours/curl: {ratio:.2f} (goal <= 1.10) {'ok' if ratio <= 1.10 else 'ABOVE GOAL'}")
rss = rows["ours"][1] / 1024
print(f"peak RSS ours: {rss:.1f} MiB (goal < 64 MiB) {'ok' if rss < 64 else 'ABOVE GOAL'}")
PY
