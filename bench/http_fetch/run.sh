#!/usr/bin/env bash
# Builds the HTTP fetch benchmark in Release and runs it; the last lines give
# each road's time beside curl's and the ratio (see bench/README.md).
# QUENLO_BENCH_MB sets the file's size (default 100), QUENLO_BENCH_ROUNDS the
# number of rounds (default 5).
exec "$(dirname "$0")/../build-and-run.sh" http_fetch http_fetch_bench "$@"
