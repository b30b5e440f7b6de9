// Validates every argument example and every presets example of the
// process-files input schema against the schema, with the pinned ajv
// (JSON Schema 2020-12). Usage: node schema_examples.mjs REFERENCE_DIR SCHEMA_FILE
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [reference, schemaFile] = process.argv.slice(2);
const { default: Ajv2020 } = await import(pathToFileURL(path.join(reference, 'node_modules/ajv/dist/2020.js')).href);
const schema = JSON.parse(readFileSync(schemaFile, 'utf8'));
const ajv = new Ajv2020({ strict: true, allErrors: true });
const validate = ajv.compile(schema);
const presets = ajv.compile(schema.properties.files.items.properties.presets);
let failed = 0;
const check = (fn, values, what) => {
  values.forEach((value, i) => {
    if (!fn(value)) {
      failed++;
      console.log(`${what} ${i + 1} is refused: ${JSON.stringify(fn.errors)}`);
    }
  });
};
check(validate, schema.examples, 'argument example');
check(presets, schema.properties.files.items.properties.presets.examples, 'presets example');
if (schema.examples.length !== 12 || schema.properties.files.items.properties.presets.examples.length !== 7) {
  console.log('expected 12 argument and 7 presets examples');
  failed++;
}
// What the schema forbids stays forbidden.
for (const wrong of [{}, { files: [] }, { files: ['/a.pdf'] }, { files: [{ inputFileAbsolutePath: '/a', videoCodec: 'x' }] }]) {
  if (validate(wrong)) {
    console.log(`accepted ${JSON.stringify(wrong)}`);
    failed++;
  }
}
if (failed) process.exit(1);
console.log('schema examples validated');
