#!/usr/bin/env bash
# Builds the adding-and-cancelling benchmark and runs it (see bench/README.md).
# QUENLO_BENCH_FILES sets the queue's length.
exec "$(dirname "$0")/../program-bench.sh" engine scale_bench "$@"
