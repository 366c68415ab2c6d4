#!/usr/bin/env bash
# Builds everything and runs every test through ctest; fails on any failure.
# Then builds the page service's concurrency tests with ThreadSanitizer in
# build-tsan and runs them there as well.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARV_TSAN=ON -DKARV_BUILD_BENCH=OFF
cmake --build build-tsan -j"$(nproc)" --target pages_concurrency_tests
# Only that target is built; the placeholders of the others are skipped.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -E '_NOT_BUILT$'
