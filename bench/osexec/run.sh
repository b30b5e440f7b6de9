#!/usr/bin/env bash
# Builds the process line-reader benchmark in Release and runs it.
# QUENLO_BENCH_MB sets the generated output's size; extra arguments go to the
# benchmark program (e.g. --benchmark_repetitions=3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target osexec_bench
exec "$build/bench/osexec/osexec_bench" "$@"
