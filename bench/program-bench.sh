#!/usr/bin/env bash
# program-bench.sh FOLDER TARGET [ARGS...]: builds the program and the
# benchmark TARGET of bench/FOLDER in Release with the test configuration
# hooks, in build/bench-listing (or $QUENLO_BENCH_BUILD_DIR: a directory of
# its own, so that no user's build honours them), and runs it with ARGS.
# Warnings stay warnings here: GCC 12 at -O3 reports false overlaps
# (-Wrestrict) that the Debug build, which keeps -Werror, does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/bench-listing}
folder=$1 target=$2
shift 2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON -DQUENLO_TEST_HOOKS=ON \
  -DQUENLO_WERROR=OFF >/dev/null
cmake --build "$build" --target "$target" quenlo
exec "$build/bench/$folder/$target" "$@"
