#!/usr/bin/env bash
# The process-files input schema against its golden file (key order
# included) and its examples against the schema with the pinned ajv.
# Usage: schema_reference.sh DUMP REFERENCE_DIR FIXTURES_DIR
set -euo pipefail
dump=$1 reference=$2 fixtures=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -d "$reference/node_modules/ajv" ] || { echo "run 'npm ci' in $reference"; exit 1; }
"$dump" schema > "$work/schema.json"
diff -u <(jq -c . "$fixtures/process_files_schema.json") <(jq -c . "$work/schema.json")
# jq keeps the order it reads; the dump's own text must match it too.
[ "$(jq -c . "$work/schema.json")" = "$(cat "$work/schema.json")" ] || { echo "the dump is not compact JSON"; exit 1; }
description=$(jq -r '.properties.files.items.properties.presets.description' "$work/schema.json")
generated=${description#*Representative option ids from the current preset-options config: }
case "$generated" in
  "audio: original|remove|aac|opus|vorbis|custom; codec: best|default|x264|x265|av1|vp9|vp8|custom; colorProfile: default|keep;"*"trim: original|start-end|start-end-frames|start-end-time.") ;;
  *) echo "generated presets text: $generated"; exit 1 ;;
esac
node "$here/schema_examples.mjs" "$reference" "$work/schema.json"
