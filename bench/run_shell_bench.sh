#!/usr/bin/env bash
# Runs the shell benchmarks under a virtual X server with a session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- ./build/bench_shell "$@"
