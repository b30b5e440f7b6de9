#!/usr/bin/env bash
# Builds the process line-reader benchmark in Release and runs it; the last
# line is the ratio of the two roads' throughputs (see bench/README.md).
# QUENLO_BENCH_MB sets the generated output's size. Arguments go to the
# benchmark program; without any, five repetitions, of which the medians count
# (one run of each road is at the mercy of whatever else the machine does).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target osexec_bench
if (($# == 0)); then
  set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
fi
exec "$build/bench/osexec/osexec_bench" "$@"
