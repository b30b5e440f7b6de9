#!/usr/bin/env bash
# The API document against the pinned OpenAPI validator and the golden file,
# and the page's integrity attribute against the pinned viewer script.
# Usage: openapi_reference.sh DUMP REFERENCE_DIR FIXTURES_DIR
set -euo pipefail
dump=$1 reference=$2 fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$reference/node_modules/.bin/validate-api" ] || { echo "run 'npm ci' in $reference"; exit 1; }

"$dump" document 4242 > "$work/openapi.json"
"$reference/node_modules/.bin/validate-api" "$work/openapi.json"
# Sorted and compact already: jq's form differs only where jq rewrites numbers.
jq -S -c . "$work/openapi.json" | sed 's/127\.0\.0\.1:4242/127.0.0.1:{QUENLO_PORT}/' > "$work/sorted.json"
diff -u "$fixtures/openapi.json" "$work/sorted.json"
names=$(jq -r '.components.schemas | keys_unsorted | join(",")' "$work/openapi.json")
sorted=$(jq -r '.components.schemas | keys | join(",")' "$work/openapi.json")
[ "$names" = "$sorted" ] || { echo "schemas not in order: $names"; exit 1; }
[ "$(jq '.components.schemas | length' "$work/openapi.json")" = 20 ] || { echo "not twenty schemas"; exit 1; }

"$dump" page 4242 > "$work/page.html"
expected="sha384-$(openssl dgst -sha384 -binary "$reference/node_modules/@scalar/api-reference/dist/browser/standalone.js" | openssl base64 -A)"
grep -q "integrity=\"$expected\"" "$work/page.html" || { echo "integrity is not $expected"; exit 1; }
sed 's/127\.0\.0\.1:4242/127.0.0.1:{QUENLO_PORT}/g' "$work/page.html" | diff -u "$fixtures/api-docs.html" -
echo "reference checks passed"
