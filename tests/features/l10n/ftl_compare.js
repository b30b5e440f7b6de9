// Runs the reference formatter (npm @fluent/bundle, pinned in
// tests/reference/fluent) and our bundles over the case table and compares
// what each makes of every case. A case's "ftl" is a text or a list of
// pieces, each a text or [text, count] for a text repeated, so that large
// texts stay small in the table. Usage: node ftl_compare.js FTL_DUMP CASES.json REFERENCE_DIR
'use strict'
const fs = require('fs')
const os = require('os')
const path = require('path')
const { execFileSync } = require('child_process')

const [dump, tablePath, referenceDir] = process.argv.slice(2)
let fluent
try {
    fluent = require(path.join(path.resolve(referenceDir), 'node_modules', '@fluent', 'bundle'))
} catch (e) {
    console.error(`the reference formatter is not installed: run \`npm ci\` in ${referenceDir} (scripts/test does)`)
    process.exit(1)
}

function expand (ftl) {
    if (typeof ftl === 'string') return ftl
    return ftl.map(p => typeof p === 'string' ? p : p[0].repeat(p[1])).join('')
}

function resource (c) {
    try {
        return new fluent.FluentResource(c.ftl)
    } catch (e) {
        // The reference runs out of stack on deep nesting and gives up on the whole text.
        if (c.malformed && e instanceof RangeError) return null
        throw e
    }
}

function reference (c) {
    const res = resource(c)
    if (res === null) return { refused: true }
    const bundle = new fluent.FluentBundle(c.locale)
    const added = bundle.addResource(res)
    if (c.duplicate) return { refused: added.length > 0 }
    if (c.malformed) return { refused: !bundle.hasMessage(c.id) && bundle.hasMessage('good') }
    const message = bundle.getMessage(c.id)
    if (!message || message.value === null) return { none: true }
    const errors = []
    const text = bundle.formatPattern(message.value, c.args || {}, errors)
    return { text, errors: errors.length }
}

function ours (c, r) {
    if (c.duplicate) return { refused: (r.error || '').startsWith(`l10n-fluent-bundle-add-resource-error locale=${c.locale} errors=`) }
    if (c.malformed) return { refused: (r.error || '').startsWith(`l10n-fluent-resource-parse-error locale=${c.locale} errors=`) }
    if (r.error) return { error: r.error }
    if (r.none) return { none: true }
    return { text: r.text, errors: r.errors }
}

const table = JSON.parse(fs.readFileSync(tablePath, 'utf8')).map(c => ({ ...c, ftl: expand(c.ftl) }))
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ftl-compare-'))
let results
try {
    const expanded = path.join(dir, 'cases.json')
    fs.writeFileSync(expanded, JSON.stringify(table))
    results = JSON.parse(execFileSync(dump, [expanded], { encoding: 'utf8', maxBuffer: 1 << 30 }))
} finally {
    fs.rmSync(dir, { recursive: true, force: true })
}
let failed = 0
table.forEach((c, i) => {
    const want = JSON.stringify(reference(c))
    const got = JSON.stringify(ours(c, results[i]))
    if (want !== got) {
        failed++
        console.log(`FAIL ${c.name}:\n  reference ${want}\n  ours      ${got}`)
    }
})
console.log(`${table.length - failed} of ${table.length} cases agree`)
process.exit(failed === 0 ? 0 : 1)
