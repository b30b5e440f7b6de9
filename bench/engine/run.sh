#!/usr/bin/env bash
# Builds the engine benchmark and runs it (see bench/README.md).
# QUENLO_BENCH_FILES, QUENLO_BENCH_K and QUENLO_BENCH_PAIRS set its size.
exec "$(dirname "$0")/../program-bench.sh" engine engine_bench "$@"
