#!/bin/sh
# The list model's costs under a long list; node only, nothing to build.
set -eu
here=$(dirname "$0")
exec node "$here/list_model_bench.mjs" "$@"
