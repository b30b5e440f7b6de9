#!/usr/bin/env bash
# Builds the FTL benchmark in Release and runs it (see bench/README.md).
# Arguments go to the benchmark program.
exec "$(dirname "$0")/../build-and-run.sh" l10n ftl_bench "$@"
