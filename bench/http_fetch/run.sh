#!/usr/bin/env bash
# Builds the HTTP fetch benchmark in Release and runs it; the last lines give
# each road's time beside curl's and the ratio (see bench/README.md).
# QUENLO_BENCH_MB sets the file's size (default 100), QUENLO_BENCH_ROUNDS the
# number of rounds (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target http_fetch_bench
exec "$build/bench/http_fetch/http_fetch_bench" "$@"
