#!/usr/bin/env bash
# Builds the process line-reader benchmark in Release and runs it; the last
# lines are the ratios of the two roads' throughputs (see bench/README.md).
# QUENLO_BENCH_MB sets the generated outputs' size. Arguments go to the
# benchmark program; without any, five repetitions, of which the medians count
# (one run of each road is at the mercy of whatever else the machine does).
if (($# == 0)); then
  set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
fi
exec "$(dirname "$0")/../build-and-run.sh" osexec osexec_bench "$@"
