#!/usr/bin/env bash
# Builds everything and runs every test through ctest; fails on any failure.
# First the page service's thread tests under ThreadSanitizer (build-tsan),
# then the whole suite of the normal build (build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARV_TSAN=ON -DKARV_BUILD_BENCH=OFF
cmake --build build-tsan -j"$(nproc)" --target pages_concurrency_tests page_info_tests geometry_tests
# Only these targets are built; the placeholders of the others are skipped.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -E '_NOT_BUILT$'

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
