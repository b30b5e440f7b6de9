#!/usr/bin/env bash
# Builds the file-status stream benchmark in Release and runs it.
# QUENLO_BENCH_CHANGES sets the number of changes (default 1000); extra
# arguments go to the benchmark program.
exec "$(dirname "$0")/../build-and-run.sh" httpapi httpapi_bench "$@"
