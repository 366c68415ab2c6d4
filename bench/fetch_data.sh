#!/usr/bin/env bash
# Fetches real drawings nobody here wrote (Debian's texlive-pictures-doc and
# texlive-pstricks-doc) into bench/data/: examples.pdf (circuit-macros),
# tikz-kalender-example2.pdf and pst-geo-doc.pdf, under the names that
# render_bench.sh uses, so both benchmarks share them. Does nothing for files
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."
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
