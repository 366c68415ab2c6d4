#!/usr/bin/env bash
# get_page_geometry through the command table against PDF.js getOperatorList()
# on the same pages, run alternately in one go so both see the same machine.
# Pages: circuit-macros examples.pdf page 44 (a vector drawing) and
# pst-geo-doc.pdf page 25 (a world map), from Debian's texlive -doc packages.
# Usage: bench/geometry_vs_pdfjs.sh [ROUNDS] [RUNS]   (after a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
RUNS=${2:-9}
DATA=bench/data

bash bench/fetch_data.sh

# PDF.js for the benchmark only, pinned by its own lock file.
if [ ! -d bench/pdfjs/node_modules/pdfjs-dist ]; then
  (cd bench/pdfjs && npm ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

field() { grep "^{" | tail -1 | sed -E "s/.*\"$1\":([0-9.]+).*/\1/"; }

printf '%-34s %12s %12s %8s\n' "page" "ours (ms)" "PDF.js (ms)" "ratio"
for page in "examples.pdf 44" "pst-geo-doc.pdf 25"; do
  set -- $page
  ours=() theirs=()
  for ((r = 0; r < ROUNDS; r++)); do
    ours+=("$(build/bench_geometry "$DATA/$1" "$2" "$RUNS" 2>/dev/null | field median_ms)")
    theirs+=("$(node bench/pdfjs/operator_list.mjs "$DATA/$1" "$2" "$RUNS" 2>/dev/null | field median_ms)")
  done
  # The median of the rounds' medians.
  o=$(printf '%s\n' "${ours[@]}" | sort -g | sed -n "$(((ROUNDS + 1) / 2))p")
  t=$(printf '%s\n' "${theirs[@]}" | sort -g | sed -n "$(((ROUNDS + 1) / 2))p")
  printf '%-34s %12.1f %12.1f %7.1fx\n' "$1 p$2" "$o" "$t" "$(awk -v a="$t" -v b="$o" 'BEGIN { print a / b }')"
done
