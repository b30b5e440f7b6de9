// Checks that Node's URL agrees with every verdict of the metadata-url table
// (an https URL that names a host), the table the C++ check is tested on.
// Usage: node metadata_url_compare.js TABLE.json
'use strict'
const fs = require('fs')

const table = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
let failed = 0
for (const row of table) {
  let valid
  try {
    const url = new URL(row.url)
    valid = url.protocol === 'https:' && url.hostname !== ''
  } catch (e) {
    valid = false
  }
  if (valid !== row.valid) {
    failed++
    console.log(`FAIL ${JSON.stringify(row.url)}: Node says ${valid}, the table ${row.valid}`)
  }
}
console.log(`${table.length - failed} of ${table.length} rows agree`)
process.exit(failed === 0 ? 0 : 1)
