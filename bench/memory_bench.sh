#!/usr/bin/env bash
# Resident memory of the program's page work: build/bench_memory (renders of
# the world map at a high scale, then the document closed) run RUNS times,
# each in a fresh process; prints every run's line and the medians.
# Usage: bench/memory_bench.sh [RUNS] [RENDERS] [SCALE]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
RENDERS=${2:-90}
SCALE=${3:-6}
bash bench/fetch_data.sh >/dev/null
[ -x build/bench_memory ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4 --target bench_memory; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 0; r < RUNS; r++)); do
  build/bench_memory "$RENDERS" "$SCALE" 2>/dev/null | grep '^{' | tee -a "$out"
done
med() { sed -E "s/.*\"$1\":(-?[0-9.]+).*/\1/" "$out" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for f in rss_before_mb rss_open_mb peak_mb rss_closed_mb closed_over_before_mb next_render_ms render_s; do
  printf '%s %s\n' "$f" "$(med "$f")"
done
echo "(medians of $RUNS runs of $RENDERS renders at scale $SCALE; MB resident, from /proc/self/status)"
