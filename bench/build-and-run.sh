#!/usr/bin/env bash
# build-and-run.sh FOLDER TARGET [ARGS...]: configures the Release build with
# the tests in build/release (or $QUENLO_BENCH_BUILD_DIR), builds the
# benchmark TARGET of bench/FOLDER alone and runs it with ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENLO_BENCH_BUILD_DIR:-$root/build/release}
folder=$1 target=$2
shift 2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target "$target"
exec "$build/bench/$folder/$target" "$@"
