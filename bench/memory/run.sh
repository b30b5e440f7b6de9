#!/usr/bin/env bash
# Builds the resident-memory benchmark and runs it (see bench/README.md).
# QUENLO_BENCH_FILES sets the files listed, QUENLO_BENCH_SECONDS the load's length.
exec "$(dirname "$0")/../program-bench.sh" memory memory_bench "$@"
