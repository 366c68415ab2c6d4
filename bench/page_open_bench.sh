#!/usr/bin/env bash
# How long the real program takes from opening a drawing set to its first
# pages on screen, with the pages drawn by the host (PDFium) and, side by side
# in the same run, by the page itself (PDF.js: the same program started from
# a folder without libpdfium.so, so that its probe finds no PDFium).
# Drawings nobody here wrote: Debian's texlive-pictures-doc and
# texlive-pstricks-doc, fetched into bench/data/ as render_bench.sh does.
# Times come from the page's own diagnostic log: from "opening <file>" (the
# file's bytes are read) to "page N drawn by …" for pages 1 to 3.
# Usage: bench/page_open_bench.sh [RUNS]   (needs Xvfb, openbox, xdotool, wmctrl)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-5}"
ROOT="$PWD"
DATA="$ROOT/bench/data"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

bash "$ROOT/bench/fetch_data.sh"
[ -x build/karv ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4 --target karv; }

WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT
wmctrl -m >/dev/null 2>&1 || { openbox >/dev/null 2>&1 & sleep 1; }
# The PDF.js peer: the same program in a folder of its own, without PDFium.
mkdir -p "$WORK/nopdfium"
cp build/karv "$WORK/nopdfium/karv"

# Prints the milliseconds from opening to pages 1 and 1-3 drawn, and who drew them.
measure() {  # program, pdf
  local home="$WORK/home"
  rm -rf "$home"; mkdir -p "$home/data" "$home/run"; chmod 700 "$home/run"
  XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" "$1" >/dev/null 2>&1 &
  local pid=$! win=""
  for _ in $(seq 100); do
    win=$(wmctrl -l | awk '$4=="KARV"{print $1}' | head -n1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  sleep 2
  xdotool windowactivate --sync "$win"
  xdotool key ctrl+o
  local dlg=""
  for _ in $(seq 100); do dlg=$(wmctrl -l | awk '$4=="Open"&&$5=="File"{print $1}' | head -n1); [ -n "$dlg" ] && break; sleep 0.1; done
  xdotool windowactivate --sync "$dlg"; sleep 0.3
  xdotool key ctrl+l; sleep 0.3
  xdotool type --delay 5 "$2"; sleep 0.2
  xdotool key Return
  local log="$home/data/com.karv.app/autosave/diagnostic_log" result=""
  for _ in $(seq 120); do
    sleep 0.5
    result=$(node -e '
      const e = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      const t = (x) => Date.parse(x.ts);
      const open = e.find((x) => x.msg.startsWith("opening "));
      const drawn = (n) => e.find((x) => x.msg.startsWith("page " + n + " drawn by "));
      const d = [1, 2, 3].map(drawn);
      if (!open || d.some((x) => !x)) process.exit(1);
      const by = d[0].msg.replace(/.* drawn by /, "");
      console.log(t(d[0]) - t(open), Math.max(...d.map(t)) - t(open), by);
    ' "$log" 2>/dev/null) && break
  done
  wmctrl -c KARV || true
  wait "$pid" 2>/dev/null || true
  echo "$result"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

printf "%-22s %-8s %12s %12s\n" "drawing" "drawn by" "page 1 (ms)" "pages 1-3 (ms)"
for pdf in "$DATA/examples.pdf" "$DATA/pst-geo-doc.pdf"; do
  : > "$WORK/host.txt"; : > "$WORK/pdfjs.txt"
  for _ in $(seq "$RUNS"); do
    measure "$ROOT/build/karv" "$pdf" >> "$WORK/host.txt"
    measure "$WORK/nopdfium/karv" "$pdf" >> "$WORK/pdfjs.txt"
  done
  for mode in host pdfjs; do
    first=$(awk '{print $1}' "$WORK/$mode.txt" | median)
    three=$(awk '{print $2}' "$WORK/$mode.txt" | median)
    by=$(awk '{print $3}' "$WORK/$mode.txt" | sort -u | tr '\n' ' ')
    printf "%-22s %-8s %12s %12s\n" "$(basename "$pdf")" "$by" "$first" "$three"
    eval "${mode}_three=$three"
  done
  awk -v h="$host_three" -v p="$pdfjs_three" 'BEGIN {printf "  pages 1-3: PDF.js / PDFium = %.2f\n", p / h}'
done
