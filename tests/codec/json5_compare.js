// Runs the reference JSON5 parser (npm json5, pinned in tests/reference/json5)
// and the codec's reader over the case table and compares what they make of
// each text. Usage: node json5_compare.js JSON5_DUMP CASES.json REFERENCE_DIR
'use strict'
const fs = require('fs')
const path = require('path')
const { execFileSync } = require('child_process')

const [dump, tablePath, referenceDir] = process.argv.slice(2)
let JSON5
try {
    JSON5 = require(path.join(path.resolve(referenceDir), 'node_modules', 'json5'))
} catch (e) {
    console.error(`the reference parser is not installed: run \`npm ci\` in ${referenceDir} (scripts/test does)`)
    process.exit(1)
}
// The reference warns about raw U+2028 and U+2029 in strings; the table has them on purpose.
console.warn = () => {}

// Numbers that JSON cannot hold, spelled as json5_dump spells them.
function replacer (key, value) {
    if (typeof value !== 'number') return value
    if (Object.is(value, -0)) return { $number: '-0' }
    if (!Number.isFinite(value)) return { $number: String(value) }
    return value
}

// One text per value, independent of key order.
function canonical (v) {
    if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']'
    if (v !== null && typeof v === 'object') {
        return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}'
    }
    return JSON.stringify(v)
}

function reference (text) {
    let value
    try {
        value = JSON5.parse(text)
    } catch (e) {
        if (e instanceof SyntaxError) return { error: e.message }
        throw e
    }
    return { ok: canonical(JSON.parse(JSON.stringify(value, replacer))) }
}

const table = JSON.parse(fs.readFileSync(tablePath, 'utf8'))
const ours = JSON.parse(execFileSync(dump, [tablePath], { encoding: 'utf8', maxBuffer: 1 << 26 }))
const seen = new Set()
let passed = 0
let failed = 0
function check (name, ok, detail) {
    if (ok) {
        passed++
    } else {
        failed++
        console.log(`FAIL ${name}: ${detail}`)
    }
}
const show = r => r.error !== undefined ? `error "${r.error}"` : `value ${r.ok}`

for (const [group, cases] of Object.entries(table)) {
    for (const { name, text } of cases) {
        if (seen.has(name)) throw new Error(`duplicate case name ${name}`)
        seen.add(name)
        const ref = reference(text)
        const our = ours[name].error !== undefined ? ours[name] : { ok: canonical(ours[name].ok) }
        const pair = `reference ${show(ref)}, ours ${show(our)}`
        switch (group) {
        case 'accept':
            check(name, ref.ok !== undefined && our.ok !== undefined && ref.ok === our.ok, pair)
            break
        case 'reject':
            check(name, ref.error !== undefined && our.error !== undefined, pair)
            break
        case 'reject_ours_only':
            check(name, ref.ok !== undefined && our.error !== undefined, pair)
            break
        default:
            throw new Error(`unknown group ${group}`)
        }
    }
}
console.log(`json5 reference: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
