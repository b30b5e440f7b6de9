// Checks bodies of the files API against the schemas of the API document the
// server itself serves, with the pinned ajv (JSON Schema 2020-12).
// Usage: node httpapi_schemas.js REFERENCE_DIR DOCUMENT (SCHEMA BODY_FILE)...
// SCHEMA names a component schema, or is a JSON pointer into the document
// (starting with "/") for an inline one.
'use strict';
const fs = require('fs');
const [reference, documentFile, ...pairs] = process.argv.slice(2);
const Ajv2020 = require(`${reference}/node_modules/ajv/dist/2020`).default;

const document = JSON.parse(fs.readFileSync(documentFile, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
// The document's number formats.
ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isSafeInteger(n) });
ajv.addFormat('float', { type: 'number', validate: (n) => Number.isFinite(n) });
ajv.addSchema(document, 'document');

let failed = false;
for (let i = 0; i + 1 < pairs.length; i += 2) {
  const [schema, bodyFile] = [pairs[i], pairs[i + 1]];
  const validate = ajv.getSchema(schema.startsWith('/') ? `document#${schema}` : `document#/components/schemas/${schema}`);
  if (!validate) {
    console.log(`no schema ${schema}`);
    failed = true;
    continue;
  }
  const body = JSON.parse(fs.readFileSync(bodyFile, 'utf8'));
  if (validate(body)) {
    console.log(`${schema}: valid`);
  } else {
    console.log(`${schema}: ${JSON.stringify(validate.errors)}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
