#!/usr/bin/env bash
# Builds the listing benchmark (Release, with the test configuration hooks, in
# a build directory of its own so that no user's build honours them) and runs
# it. QUENLO_BENCH_FILES and QUENLO_BENCH_SECONDS set its size and length.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/bench-listing}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON -DQUENLO_TEST_HOOKS=ON >/dev/null
cmake --build "$build" --target listing_bench quenlo
exec "$build/bench/httpapi/listing_bench" "$@"
