// Our FTL reader (webui/l10n.js) against the reference formatter (npm
// @fluent/bundle, pinned in tests/reference/fluent, isolation marks off as
// ours are) over the fixture texts of tests/fixtures/webui-l10n: every case
// in every locale gives the same value, attributes and number of problems.
// Then the module's own start(), t() and attributes() through ipc.js: after
// a failed bootstrap the ids, after the state event each message from German
// and the rest from English.
// Usage: node l10n_compare.mjs FIXTURES_DIR REFERENCE_DIR
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { webuiModule } from './socket_transport.mjs';

const [fixtures, referenceDir] = process.argv.slice(2);
let fluent;
try {
  fluent = createRequire(import.meta.url)(path.join(path.resolve(referenceDir), 'node_modules', '@fluent', 'bundle'));
} catch {
  console.error(`the reference formatter is not installed: run \`npm ci\` in ${referenceDir} (scripts/test does)`);
  process.exit(1);
}
const l10n = await webuiModule('l10n.js');
const ipc = await webuiModule('ipc.js');

const locales = ['en', 'de', 'pl'];
const ftl = Object.fromEntries(locales.map((l) => [l, fs.readFileSync(path.join(fixtures, `${l}.ftl`), 'utf8')]));
const cases = JSON.parse(fs.readFileSync(path.join(fixtures, 'cases.json'), 'utf8'));

function reference(locale, { id, args }) {
  const bundle = new fluent.FluentBundle(locale, { useIsolating: false });
  bundle.addResource(new fluent.FluentResource(ftl[locale]));
  const message = bundle.getMessage(id);
  if (!message) return { none: true };
  const errors = [];
  const value = message.value === null ? null : bundle.formatPattern(message.value, args ?? {}, errors);
  const attributes = {};
  for (const [name, pattern] of Object.entries(message.attributes)) {
    attributes[name] = bundle.formatPattern(pattern, args ?? {}, errors);
  }
  return { value, attributes, errors: errors.length };
}

function ours(locale, { id, args }) {
  const bundle = new l10n.Bundle(locale, ftl[locale]);
  const errors = [];
  const value = bundle.value(id, args ?? {}, errors);
  if (value === undefined) return { none: true };
  return { value, attributes: bundle.attributes(id, args ?? {}, errors), errors: errors.length };
}

let failed = 0;
let compared = 0;
const check = (name, want, got) => {
  compared++;
  if (JSON.stringify(want) === JSON.stringify(got)) return;
  failed++;
  console.log(`FAIL ${name}:\n  want ${JSON.stringify(want)}\n  got  ${JSON.stringify(got)}`);
};

for (const locale of locales) {
  for (const c of cases) check(`${locale} ${c.id} ${JSON.stringify(c.args ?? {})}`, reference(locale, c), ours(locale, c));
}

// The page's path: the bootstrap through ipc.js. The first one fails: the
// module keeps working and shows ids. The state event brings German over
// English.
let bootstraps = 0;
let deliver = () => {};
ipc.useTransport({
  send(line) {
    const { id, cmd } = JSON.parse(line);
    const ok = {
      locale: 'de',
      availableLocales: ['de', 'en'],
      fallbackLocale: 'en',
      fallbackFtl: ftl.en,
      activeFtl: ftl.de,
    };
    const answer = cmd === 'feature_l10n_get_frontend_bootstrap' && ++bootstraps > 1 ? { id, ok } : { id, err: 'refused' };
    setImmediate(() => deliver(JSON.stringify(answer)));
  },
  receive(fn) {
    deliver = fn;
  },
});
// The refused bootstrap is reported; here quietly.
globalThis.reportError = () => {};
const seen = [];
const german = new Promise((resolve) => l10n.onChange((locale) => resolve(seen.push(locale))));
await l10n.start();
check('a failed bootstrap shows ids', ['en', 'plain', {}], [l10n.currentLocale(), l10n.t('plain'), l10n.attributes('search')]);
deliver(JSON.stringify({ event: 'l10n-state-changed', payload: { locale: 'de', availableLocales: ['de', 'en'] } }));
await german;
check('the state event loads German', ['de', ['de'], ['de', 'en']], [l10n.currentLocale(), seen, l10n.availableLocales()]);
for (const c of cases) {
  const de = reference('de', c);
  const en = reference('en', c);
  const value = [de, en].find((r) => typeof r.value === 'string')?.value ?? c.id;
  const attributes = [de, en].find((r) => !r.none)?.attributes ?? {};
  check(`t ${c.id} ${JSON.stringify(c.args ?? {})}`, [value, attributes], [l10n.t(c.id, c.args), l10n.attributes(c.id, c.args)]);
}

// Beyond the reference, which throws on these: deep nesting drops its entry
// alone, an escape beyond Unicode reads as U+FFFD; and a large text reads
// whole, as do long runs of spaces.
const escape = new l10n.Bundle('en', 'far = { "\\U110000" }\n');
check('an escape beyond Unicode', '\ufffd', escape.value('far'));
const deep = new l10n.Bundle('en', `deep = ${'{'.repeat(100000)}\nnext = Next\n`);
check('deep nesting drops its entry alone', [undefined, 'Next'], [deep.value('deep'), deep.value('next')]);
const many = 200000;
const large = new l10n.Bundle('en', Array.from({ length: many }, (_, i) => `m${i} = Text ${i} { $n }\n`).join(''));
check('a large text reads whole', [many, `Text ${many - 1} 7`], [large.messages.size, large.value(`m${many - 1}`, { n: 7 })]);

const spaces = ' '.repeat(1000000);
const wide = new l10n.Bundle('en', `inside = a${spaces}b${spaces}\nindented =\n${spaces}deep\n${spaces}\n${spaces}x\n`);
check('long runs of spaces', [`a${spaces}b`, 'deep\n\nx'], [wide.value('inside'), wide.value('indented')]);

console.log(`${compared - failed} of ${compared} checks agree`);
process.exit(failed === 0 ? 0 : 1);
