// The page's texts: the core's bootstrap gives the FTL text of the locale in
// force and of the default locale; a message missing from the first comes
// from the second, and a message missing from both shows its id.
//
// The reader takes the Fluent subset our texts use (messages, attributes,
// terms, variables, string and number literals, message references and
// selectors with plural categories or exact numbers) and formats it the way
// @fluent/bundle does with isolation marks off. Numbers follow
// Intl.NumberFormat and Intl.PluralRules of the text's own locale.
import { invoke, listen } from './ipc.js';

// Placeables one text may expand (references included): a cycle of
// references or a "billion laughs" text stops here instead of growing.
const MAX_PLACEABLES = 100;
// Placeables nested in one another in the source; deeper entries are dropped
// while reading, so nesting never costs stack.
const MAX_NESTING = 16;
// The message attributes an element takes; never handlers, style or links.
const ELEMENT_ATTRIBUTES = new Set([
  'alt',
  'aria-description',
  'aria-label',
  'aria-roledescription',
  'aria-valuetext',
  'label',
  'placeholder',
  'title',
]);

// ---- reading

const ENTRY_START = /^(-?[a-zA-Z][\w-]*) *= */gm;
const ATTRIBUTE_START = /\.([a-zA-Z][\w-]*) *= */y;
const VARIANT_START = /\*?\[/y;
const NUMBER = /(-?[0-9]+(?:\.([0-9]+))?)/y;
const IDENTIFIER = /([a-zA-Z][\w-]*)/y;
const REFERENCE = /([$-])?([a-zA-Z][\w-]*)(?:\.([a-zA-Z][\w-]*))?/y;
const FUNCTION_NAME = /^[A-Z][A-Z0-9_-]*$/;
const TEXT_RUN = /([^{}\n\r]+)/y;
const STRING_RUN = /([^\\"\n\r]*)/y;
const STRING_ESCAPE = /\\([\\"])/y;
const UNICODE_ESCAPE = /\\u([a-fA-F0-9]{4})|\\U([a-fA-F0-9]{6})/y;
const BRACE_OPEN = /\{\s*/y;
const BRACE_CLOSE = /\s*\}/y;
const BRACKET_OPEN = /\[\s*/y;
const BRACKET_CLOSE = /\s*\] */y;
const PAREN_OPEN = /\s*\(\s*/y;
const ARROW = /\s*->\s*/y;
const COLON = /\s*:\s*/y;
const COMMA = /\s*,?\s*/y;
const BLANK = /\s+/y;

class Malformed extends Error {}

// Without the spaces at its end. A loop, as a regular expression such as
// / +$/ takes quadratic time on a long run of spaces inside the text.
function trimSpaces(text) {
  let end = text.length;
  while (end > 0 && text[end - 1] === ' ') end--;
  return text.slice(0, end);
}

// A run of blank lines and the indent before a continuation line: blank
// lines lose their spaces (and a CR), the indent is the last line's spaces.
class Indent {
  constructor(blank) {
    const lines = blank.split('\n');
    const last = lines.length - 1;
    for (let i = 0; i < last; i++) lines[i] = trimSpaces(lines[i].endsWith('\r') ? lines[i].slice(0, -1) : lines[i]);
    this.text = lines.join('\n');
    this.width = lines[last].length - trimSpaces(lines[last]).length;
  }
}

// The entries of an FTL text: { messages, terms }, each a Map of id to
// { value: pattern | null, attributes: Map }. A pattern is a string or a list
// of strings and expressions. A malformed entry is skipped; the first of two
// entries with one id stands.
export function readFtl(text) {
  const source = String(text ?? '');
  const messages = new Map();
  const terms = new Map();
  let cursor = 0;
  let nesting = 0;

  const at = (re) => {
    re.lastIndex = cursor;
    return re.test(source);
  };
  const take = (re) => {
    re.lastIndex = cursor;
    const found = re.exec(source);
    if (found === null) throw new Malformed(`expected ${re}`);
    cursor = re.lastIndex;
    return found;
  };
  const skip = (re) => {
    if (!at(re)) return false;
    cursor = re.lastIndex;
    return true;
  };
  const expect = (re) => {
    if (!skip(re)) throw new Malformed(`expected ${re}`);
  };

  // Blank space: an Indent when a pattern line follows, otherwise nothing
  // (the blank is consumed either way).
  function indent() {
    const start = cursor;
    skip(BLANK);
    const next = source[cursor];
    if (next === '.' || next === '[' || next === '*' || next === '}' || next === undefined) return null;
    if (next === '{' || source[cursor - 1] === ' ') return new Indent(source.slice(start, cursor));
    return null;
  }

  function pattern() {
    const first = at(TEXT_RUN) ? take(TEXT_RUN)[1] : undefined;
    if (source[cursor] === '{' || source[cursor] === '}') return elements(first ? [first] : [], Infinity);
    const blank = indent();
    if (blank) {
      if (first) return elements([first, blank], blank.width);
      blank.text = blank.text.replace(/^\n+/, '');
      return elements([blank], blank.width);
    }
    return first ? trimSpaces(first) : null;
  }

  function elements(parts, common) {
    while (true) {
      if (at(TEXT_RUN)) parts.push(take(TEXT_RUN)[1]);
      else if (source[cursor] === '{') parts.push(placeable());
      else if (source[cursor] === '}') throw new Malformed('unbalanced closing brace');
      else {
        const blank = indent();
        if (!blank) break;
        parts.push(blank);
        common = Math.min(common, blank.width);
      }
    }
    const last = parts.length - 1;
    if (typeof parts[last] === 'string') parts[last] = trimSpaces(parts[last]);
    const out = [];
    for (let part of parts) {
      if (part instanceof Indent) part = part.text.slice(0, part.text.length - common);
      if (part) out.push(part);
    }
    return out;
  }

  function placeable() {
    if (++nesting > MAX_NESTING) throw new Malformed('placeables nested too deep');
    expect(BRACE_OPEN);
    const selector = inline();
    if (skip(BRACE_CLOSE)) {
      nesting--;
      return selector;
    }
    if (!skip(ARROW)) throw new Malformed('unclosed placeable');
    const { variants, star } = variantList();
    expect(BRACE_CLOSE);
    nesting--;
    return { type: 'select', selector, variants, star };
  }

  function inline() {
    if (source[cursor] === '{') return placeable();
    if (!at(REFERENCE)) return literal();
    const [, sigil, name, attr = null] = take(REFERENCE);
    if (sigil === '$') return { type: 'var', name };
    if (skip(PAREN_OPEN)) {
      const args = argumentList();
      if (sigil === '-') return { type: 'term', name, attr, args };
      if (FUNCTION_NAME.test(name)) return { type: 'func', name };
      throw new Malformed('function names are upper case');
    }
    if (sigil === '-') return { type: 'term', name, attr, args: [] };
    return { type: 'msg', name, attr };
  }

  function argumentList() {
    const args = [];
    while (source[cursor] !== ')') {
      if (cursor >= source.length) throw new Malformed('unclosed argument list');
      let arg = inline();
      if (arg.type === 'msg' && skip(COLON)) arg = { type: 'named', name: arg.name, value: literal() };
      args.push(arg);
      skip(COMMA);
    }
    cursor++;
    return args;
  }

  function variantList() {
    const variants = [];
    let star;
    while (at(VARIANT_START)) {
      if (source[cursor] === '*') {
        star = variants.length;
        cursor++;
      }
      expect(BRACKET_OPEN);
      const key = at(NUMBER) ? number() : { type: 'str', value: take(IDENTIFIER)[1] };
      expect(BRACKET_CLOSE);
      const value = pattern();
      if (value === null) throw new Malformed('variant without a value');
      variants.push({ key, value });
    }
    if (variants.length === 0 || star === undefined) throw new Malformed('selector without a default variant');
    return { variants, star };
  }

  function literal() {
    if (at(NUMBER)) return number();
    if (source[cursor] !== '"') throw new Malformed('invalid expression');
    cursor++;
    let value = '';
    while (true) {
      value += take(STRING_RUN)[1];
      if (source[cursor] === '"') {
        cursor++;
        return { type: 'str', value };
      }
      if (source[cursor] !== '\\') throw new Malformed('unclosed string literal');
      if (at(STRING_ESCAPE)) value += take(STRING_ESCAPE)[1];
      else if (at(UNICODE_ESCAPE)) {
        const [, four, six] = take(UNICODE_ESCAPE);
        const point = parseInt(four || six, 16);
        // A lone surrogate or a point beyond Unicode becomes U+FFFD.
        value += point <= 0xd7ff || (point >= 0xe000 && point <= 0x10ffff) ? String.fromCodePoint(point) : '\ufffd';
      } else throw new Malformed('unknown escape sequence');
    }
  }

  function number() {
    const [, digits, fraction = ''] = take(NUMBER);
    return { type: 'num', value: parseFloat(digits), precision: fraction.length };
  }

  function entry() {
    const value = pattern();
    const attributes = new Map();
    while (at(ATTRIBUTE_START)) {
      const name = take(ATTRIBUTE_START)[1];
      const attribute = pattern();
      if (attribute === null) throw new Malformed('attribute without a value');
      attributes.set(name, attribute);
    }
    if (value === null && attributes.size === 0) throw new Malformed('entry without a value');
    return { value, attributes };
  }

  // Each entry starts at a line's start; after a malformed one the reading
  // goes on at the next entry's start.
  const starts = new RegExp(ENTRY_START.source, ENTRY_START.flags);
  for (let found = starts.exec(source); found !== null; found = starts.exec(source)) {
    cursor = starts.lastIndex;
    nesting = 0;
    try {
      const id = found[1];
      const read = entry();
      const into = id.startsWith('-') ? terms : messages;
      if (!into.has(id)) into.set(id, read);
    } catch (error) {
      if (!(error instanceof Malformed)) throw error;
    }
  }
  return { messages, terms };
}

// ---- formatting

// A number and its Intl.NumberFormat options.
class Num {
  constructor(value, options = {}) {
    this.value = value;
    this.options = options;
  }
}

// A value that could not be made; shown as {what}.
class None {
  constructor(what = '???') {
    this.what = what;
  }
}

const intlCache = new Map();
function intl(Kind, locale, options) {
  const key = `${Kind.name} ${locale} ${JSON.stringify(options)}`;
  let made = intlCache.get(key);
  if (!made) {
    made = new Kind(locale, options);
    intlCache.set(key, made);
  }
  return made;
}

// The locale as Intl takes it; `fallback` when Intl refuses it.
function intlLocale(locale, fallback) {
  try {
    return Intl.getCanonicalLocales(locale)[0] ?? fallback;
  } catch {
    return fallback;
  }
}

// Formats the messages of one FTL text in one locale.
export class Bundle {
  constructor(locale, ftl) {
    this.locale = intlLocale(locale, 'en');
    const { messages, terms } = readFtl(ftl);
    this.messages = messages;
    this.terms = terms;
  }

  // The message's value as text, null for a message of attributes alone,
  // undefined for none. Problems go to `errors` (when given) as texts.
  value(id, args = {}, errors = []) {
    const message = this.messages.get(id);
    if (!message) return undefined;
    return message.value === null ? null : this.format(message.value, args, errors);
  }

  // The message's attributes as { name: text }; undefined for no message.
  attributes(id, args = {}, errors = []) {
    const message = this.messages.get(id);
    if (!message) return undefined;
    const out = {};
    for (const [name, pattern] of message.attributes) out[name] = this.format(pattern, args, errors);
    return out;
  }

  format(pattern, args, errors) {
    if (typeof pattern === 'string') return pattern;
    const scope = { bundle: this, args: args ?? {}, params: null, busy: new Set(), placeables: 0, errors };
    // Too many placeables, or options Intl refuses: the whole text gives up,
    // the page does not.
    try {
      return text(scope, resolveElements(scope, pattern));
    } catch (error) {
      errors.push(String(error?.message ?? error));
      return text(scope, new None());
    }
  }
}

function text(scope, value) {
  if (typeof value === 'string') return value;
  if (value instanceof None) return `{${value.what}}`;
  try {
    return intl(Intl.NumberFormat, scope.bundle.locale, value.options).format(value.value);
  } catch (error) {
    scope.errors.push(String(error?.message ?? error));
    return String(value.value);
  }
}

function resolvePattern(scope, pattern) {
  return typeof pattern === 'string' ? pattern : resolveElements(scope, pattern);
}

function resolveElements(scope, elements) {
  if (scope.busy.has(elements)) {
    scope.errors.push('cyclic reference');
    return new None();
  }
  scope.busy.add(elements);
  let out = '';
  for (const element of elements) {
    if (typeof element === 'string') {
      out += element;
      continue;
    }
    if (++scope.placeables > MAX_PLACEABLES) {
      scope.busy.delete(elements);
      throw new RangeError(`more than ${MAX_PLACEABLES} placeables`);
    }
    out += text(scope, resolve(scope, element));
  }
  scope.busy.delete(elements);
  return out;
}

function resolve(scope, expr) {
  switch (expr.type) {
    case 'str':
      return expr.value;
    case 'num':
      return new Num(expr.value, { minimumFractionDigits: expr.precision });
    case 'var':
      return variable(scope, expr.name);
    case 'msg':
      return messageReference(scope, expr);
    case 'term':
      return termReference(scope, expr);
    case 'select':
      return select(scope, expr);
    default:
      // Functions are not part of our texts.
      scope.errors.push(`unknown function: ${expr.name}()`);
      return new None(`${expr.name}()`);
  }
}

const own = (object, name) => object !== null && typeof object === 'object' && Object.hasOwn(object, name);

function variable(scope, name) {
  let value;
  if (scope.params) {
    // A term sees only the arguments its reference gives; a missing one is
    // not an error there.
    if (!own(scope.params, name)) return new None(`$${name}`);
    value = scope.params[name];
  } else if (own(scope.args, name)) {
    value = scope.args[name];
  } else {
    scope.errors.push(`unknown variable: $${name}`);
    return new None(`$${name}`);
  }
  if (typeof value === 'string' || value instanceof Num) return value;
  if (typeof value === 'number') return new Num(value);
  scope.errors.push(`variable type not supported: $${name}`);
  return new None(`$${name}`);
}

function messageReference(scope, { name, attr }) {
  const message = scope.bundle.messages.get(name);
  if (!message) {
    scope.errors.push(`unknown message: ${name}`);
    return new None(name);
  }
  if (attr) {
    const attribute = message.attributes.get(attr);
    if (attribute !== undefined) return resolvePattern(scope, attribute);
    scope.errors.push(`unknown attribute: ${attr}`);
    return new None(`${name}.${attr}`);
  }
  if (message.value !== null) return resolvePattern(scope, message.value);
  scope.errors.push(`no value: ${name}`);
  return new None(name);
}

function termReference(scope, { name, attr, args }) {
  const id = `-${name}`;
  const term = scope.bundle.terms.get(id);
  if (!term) {
    scope.errors.push(`unknown term: ${id}`);
    return new None(id);
  }
  const pattern = attr ? term.attributes.get(attr) : term.value;
  if (pattern === undefined) {
    scope.errors.push(`unknown attribute: ${attr}`);
    return new None(`${id}.${attr}`);
  }
  const params = Object.create(null);
  for (const arg of args) if (arg.type === 'named') params[arg.name] = resolve(scope, arg.value);
  scope.params = params;
  const resolved = resolvePattern(scope, pattern);
  scope.params = null;
  return resolved;
}

function select(scope, { selector, variants, star }) {
  const chosen = resolve(scope, selector);
  if (!(chosen instanceof None)) {
    for (const variant of variants) {
      if (matches(scope, chosen, resolve(scope, variant.key))) return resolvePattern(scope, variant.value);
    }
  }
  return resolvePattern(scope, variants[star].value);
}

// A key matches the same string, the same number, or the plural category of
// the number.
function matches(scope, chosen, key) {
  if (key === chosen) return true;
  if (!(chosen instanceof Num)) return false;
  if (key instanceof Num) return key.value === chosen.value;
  return intl(Intl.PluralRules, scope.bundle.locale, chosen.options).select(chosen.value) === key;
}

// ---- the page's texts

let locale = 'en';
let available = ['en'];
let active = null;
let fallback = new Bundle('en', '');
let started = null;
let loads = 0;
const changed = new Set();
// The attributes each element got from its message, so that a locale whose
// message lacks one takes it away again.
const given = new WeakMap();

function report(error) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else console.error(error);
}

async function load() {
  const mine = ++loads;
  const boot = await invoke('feature_l10n_get_frontend_bootstrap');
  // An older answer that arrives after a newer one is not applied.
  if (mine !== loads) return;
  const fallbackLocale = typeof boot?.fallbackLocale === 'string' ? boot.fallbackLocale : 'en';
  locale = typeof boot?.locale === 'string' && boot.locale ? boot.locale : fallbackLocale;
  available = Array.isArray(boot?.availableLocales) ? boot.availableLocales.filter((l) => typeof l === 'string') : [locale];
  fallback = new Bundle(fallbackLocale, typeof boot?.fallbackFtl === 'string' ? boot.fallbackFtl : '');
  active = typeof boot?.activeFtl === 'string' ? new Bundle(locale, boot.activeFtl) : null;
  if (globalThis.document) {
    document.documentElement.lang = locale;
    translateAll();
  }
  for (const fn of [...changed]) {
    try {
      fn(locale);
    } catch (error) {
      report(error);
    }
  }
}

// Loads the texts and follows the locale from then on. A page renders
// afterwards, so its first paint is already in the user's language.
export function start() {
  if (started) return started;
  listen('l10n-state-changed', () => {
    load().catch(report);
  });
  // Without texts the page still works; it shows message ids.
  started = load().catch(report);
  return started;
}

export function currentLocale() {
  return locale;
}

// The locales the user may choose, as the core lists them.
export function availableLocales() {
  return [...available];
}

function bundles() {
  return active ? [active, fallback] : [fallback];
}

// The value of the first text whose message has one; null when the message
// has attributes alone, undefined when no text has it.
function valueOf(id, args) {
  let seen;
  for (const bundle of bundles()) {
    const value = bundle.value(id, args);
    if (typeof value === 'string') return value;
    if (value === null) seen = null;
  }
  return seen;
}

// The text of message `id` with `args`; the id itself when no text has it.
export function t(id, args = {}) {
  return valueOf(id, args) ?? id;
}

// The message's attributes ({ 'aria-label': text, ... }) from the first text
// that has the message; {} when none has it.
export function attributes(id, args = {}) {
  for (const bundle of bundles()) {
    const found = bundle.attributes(id, args);
    if (found) return found;
  }
  return {};
}

// Gives `el` the text of `id` now and after every change of locale.
export function localise(el, id, args) {
  el.dataset.l10nId = id;
  if (args) el.dataset.l10nArgs = JSON.stringify(args);
  else delete el.dataset.l10nArgs;
  translate(el);
}

function argsOf(el) {
  try {
    const args = JSON.parse(el.dataset.l10nArgs ?? '{}');
    return args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
  } catch {
    return {};
  }
}

// A message's value replaces the element's text; its attributes set the
// element's attributes. A message of attributes alone leaves the children.
function translate(el) {
  const id = el.dataset.l10nId;
  const args = argsOf(el);
  const value = valueOf(id, args);
  if (value !== null) setText(el, value ?? id);
  const wanted = new Map();
  for (const [name, text] of Object.entries(attributes(id, args))) {
    const lower = name.toLowerCase();
    if (ELEMENT_ATTRIBUTES.has(lower)) wanted.set(lower, text);
  }
  for (const name of given.get(el) ?? []) if (!wanted.has(name)) el.removeAttribute(name);
  for (const [name, text] of wanted) if (el.getAttribute(name) !== text) el.setAttribute(name, text);
  given.set(el, [...wanted.keys()]);
}

// An element with child elements (an icon beside the label) keeps them; only
// its own text changes.
function setText(el, value) {
  if (el.firstElementChild === null) {
    if (el.textContent !== value) el.textContent = value;
    return;
  }
  let first = null;
  for (const node of [...el.childNodes]) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    if (first) node.remove();
    else first = node;
  }
  if (first) first.data = value;
  else el.prepend(value);
}

function translateAll() {
  for (const el of document.querySelectorAll('[data-l10n-id]')) translate(el);
}

// Calls fn(locale) after every change of locale; returns what stops it.
export function onChange(fn) {
  changed.add(fn);
  return () => changed.delete(fn);
}
