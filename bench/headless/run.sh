#!/usr/bin/env bash
# Builds the headless flood benchmark in Release and runs it.
# QUENLO_BENCH_ENTRIES sets the directory's size (default 50000) and
# QUENLO_BENCH_CALLS the flood's length (default 1000); extra arguments go to
# the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target headless_bench quenlo
exec "$build/bench/headless/headless_bench" "$@"
