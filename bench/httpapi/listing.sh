#!/usr/bin/env bash
# Builds the listing benchmark and runs it (see bench/README.md).
# QUENLO_BENCH_FILES and QUENLO_BENCH_SECONDS set its size and length.
exec "$(dirname "$0")/../program-bench.sh" httpapi listing_bench "$@"
