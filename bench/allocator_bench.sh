#!/usr/bin/env bash
# The allocator's settings side by side: build/bench_allocator under the C
# library's defaults, under candidate GLIBC_TUNABLES, and with the host's own
# tune_allocator(), alternated over rounds so all see the same machine.
# Prints the median of the rounds for each figure.
# Every run is pinned to the same processors (CPUS, default 2,3): on a shared
# virtual machine the processors differ in speed by up to 1.5x, which would
# otherwise decide the comparison.
# Usage: [CPUS=2,3] bench/allocator_bench.sh [ROUNDS] [RUNS] [TUNABLES...]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
RUNS=${2:-5}
CPUS=${CPUS:-2,3}
shift 2 || true
bash bench/fetch_data.sh >/dev/null

M=1048576
candidates=("$@")
if [ ${#candidates[@]} -eq 0 ]; then
  candidates=(
    "glibc.malloc.mmap_threshold=$((256 * M)):glibc.malloc.trim_threshold=$((512 * M))"
    "glibc.malloc.mmap_threshold=$((256 * M)):glibc.malloc.trim_threshold=$((128 * M))"
    "glibc.malloc.mmap_threshold=$((64 * M)):glibc.malloc.trim_threshold=$((128 * M))"
    "glibc.malloc.mmap_threshold=$((32 * M)):glibc.malloc.trim_threshold=$((64 * M))"
    "glibc.malloc.hugetlb=1"
  )
fi
labels=("default" "${candidates[@]}" "tune_allocator()")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((r = 0; r < ROUNDS; r++)); do
  for ((c = 0; c < ${#labels[@]}; c++)); do
    if [ "$c" = 0 ]; then
      taskset -c "$CPUS" build/bench_allocator "$RUNS"
    elif [ "$c" = $((${#labels[@]} - 1)) ]; then
      taskset -c "$CPUS" build/bench_allocator --tuned "$RUNS"
    else
      GLIBC_TUNABLES="${candidates[c - 1]}" taskset -c "$CPUS" build/bench_allocator "$RUNS"
    fi 2>/dev/null | grep '^{' >>"$out/$c"
  done
done

fields="geo_map_ms geo_drawing_ms cold_map_ms cold_map_5120_ms cold_drawing_5120_ms series_ms rss_open_mb rss_closed_mb peak_mb"
med() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/" "$2" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-8s' "setting"
for f in $fields; do printf ' %10s' "${f%_*}"; done
printf '\n'
for ((c = 0; c < ${#labels[@]}; c++)); do
  printf '%-8s' "#$c"
  for f in $fields; do printf ' %10s' "$(med "$f" "$out/$c")"; done
  printf '\n'
done
for ((c = 0; c < ${#labels[@]}; c++)); do echo "#$c ${labels[c]}" | sed 's/glibc\.malloc\.//g'; done
echo "(ms: medians of $RUNS runs, then of $ROUNDS rounds; mb: resident/peak memory in MB)"
