#!/usr/bin/env bash
# Fetches real drawings nobody here wrote (bench/fetch_data.sh) and runs
# render_bench on them, with pdftoppm and mutool draw side by side.
# Usage: bench/render_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-5}"
DATA=bench/data
bash bench/fetch_data.sh
command -v pdftoppm >/dev/null && command -v mutool >/dev/null || bash scripts/install-deps.sh

[ -x build/render_bench ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4; }
exec build/render_bench --runs "$RUNS" \
  --scroll "$DATA/examples.pdf" 15 \
  --hits "$DATA/examples.pdf" 44 \
  "$DATA/examples.pdf:44" "$DATA/pst-geo-doc.pdf:25" "$DATA/tikz-kalender-example2.pdf:1"
