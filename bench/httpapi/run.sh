#!/usr/bin/env bash
# Builds the file-status stream benchmark in Release and runs it.
# QUENLO_BENCH_CHANGES sets the number of changes (default 1000); extra
# arguments go to the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target httpapi_bench
exec "$build/bench/httpapi/httpapi_bench" "$@"
