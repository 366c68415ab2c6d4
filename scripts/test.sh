#!/usr/bin/env bash
# Builds everything and runs every test through ctest; fails on any failure.
# First the page service's thread tests under ThreadSanitizer (build-tsan),
# then the whole suite of the normal build (build), with the page unit tests
# under Debian 12's Node 18 too where the machine's Node is newer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARV_TSAN=ON -DKARV_BUILD_BENCH=OFF
cmake --build build-tsan -j"$(nproc)" --target pages_concurrency_tests page_info_tests geometry_tests
# Only these targets are built; the placeholders of the others are skipped.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -E '_NOT_BUILT$'

# A fresh Debian 12 machine runs the page tests with Debian's Node 18; where
# a newer Node is installed, they run with Debian's 18 as well (page_unit_node18).
node18=(-DKARV_NODE18=)
if [ "$(node -p 'process.versions.node.split(".")[0]')" != 18 ]; then
  if [ "$(id -u)" -eq 0 ] && bash scripts/debian-node18.sh build/debian-node18; then
    node18=(-DKARV_NODE18="$PWD/build/debian-node18/node")
  else
    echo "warning: page unit tests not run with Debian's Node 18 (needs root and apt)" >&2
  fi
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${node18[@]}"
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
