#!/usr/bin/env bash
# Fetches real drawings nobody here wrote (Debian's texlive-pictures-doc and
# texlive-pstricks-doc) into bench/data/ and runs render_bench on them, with
# pdftoppm and mutool draw side by side. Usage: bench/render_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-5}"
DATA=bench/data
mkdir -p "$DATA"

fetch() {  # package, then the paths (tails) of the files to take out of it
  local pkg="$1"; shift
  local missing=0
  for f in "$@"; do [ -f "$DATA/$(basename "$f")" ] || missing=1; done
  [ "$missing" = 1 ] || return 0
  local deb
  deb=$(ls "$DATA"/"${pkg}"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    (cd "$DATA" && { apt-get download "$pkg" || { apt-get update -qq && apt-get download "$pkg"; }; })
    deb=$(ls "$DATA"/"${pkg}"_*.deb | head -n1)
  fi
  for f in "$@"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards "*/$f" > "$DATA/$(basename "$f")"
  done
}
fetch texlive-pictures-doc circuit-macros/examples/examples.pdf tikz-kalender/tikz-kalender-example2.pdf
fetch texlive-pstricks-doc pst-geo/pst-geo-doc.pdf
command -v pdftoppm >/dev/null && command -v mutool >/dev/null || bash scripts/install-deps.sh

[ -x build/render_bench ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4; }
exec build/render_bench --runs "$RUNS" \
  --scroll "$DATA/examples.pdf" 15 \
  --hits "$DATA/examples.pdf" 44 \
  "$DATA/examples.pdf:44" "$DATA/pst-geo-doc.pdf:25" "$DATA/tikz-kalender-example2.pdf:1"
