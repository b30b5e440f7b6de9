// The page's texts: the core's bootstrap gives the FTL text of the locale in
// force and of the default locale; a message missing from the first comes
// from the second, and a message missing from both shows its id.
import { invoke, listen } from './ipc.js';

let locale = 'en';
let active = new Map();
let fallback = new Map();
const changed = new Set();

// The messages of an FTL text: `id = value` lines (a first reader; the full
// subset comes with the formatter).
function read(text) {
  const messages = new Map();
  let last = null;
  for (const line of String(text ?? '').split('\n')) {
    const m = /^([a-zA-Z][\w-]*)\s*=\s*(.*)$/.exec(line);
    const a = /^\s+\.([a-zA-Z][\w-]*)\s*=\s*(.*)$/.exec(line);
    if (m) {
      last = { value: m[2] || null, attributes: {} };
      messages.set(m[1], last);
    } else if (a && last) {
      last.attributes[a[1]] = a[2];
    }
  }
  return messages;
}

async function load() {
  const boot = await invoke('feature_l10n_get_frontend_bootstrap');
  locale = boot.locale ?? 'en';
  fallback = read(boot.fallbackFtl);
  active = boot.activeFtl ? read(boot.activeFtl) : new Map();
  if (globalThis.document) {
    document.documentElement.lang = locale;
    translateAll();
  }
  for (const fn of [...changed]) fn(locale);
}

// Loads the texts and follows the locale from then on. A page renders
// afterwards, so its first paint is already in the user's language.
export async function start() {
  listen('l10n-state-changed', () => {
    load().catch((error) => globalThis.reportError?.(error));
  });
  try {
    await load();
  } catch (error) {
    // Without texts the page still works; it shows message ids.
    globalThis.reportError?.(error);
  }
}

export function currentLocale() {
  return locale;
}

// The text of message `id` with `args`; the id itself when no text has it.
function message(id) {
  return active.get(id) ?? fallback.get(id);
}

function fill(value, args) {
  return value.replace(/\{\s*\$(\w+)\s*\}/g, (_, name) => (name in args ? String(args[name]) : `{$${name}}`));
}

export function t(id, args = {}) {
  const found = message(id);
  return found?.value ? fill(found.value, args) : id;
}

// Gives `el` the text of `id` now and after every change of locale.
export function localise(el, id, args) {
  el.dataset.l10nId = id;
  if (args) el.dataset.l10nArgs = JSON.stringify(args);
  else delete el.dataset.l10nArgs;
  translate(el);
}

// A message's value replaces the element's text; its attributes set the
// element's attributes. A message of attributes alone leaves the children.
const attributeNames = new Set(['aria-label', 'title', 'placeholder', 'alt']);

function translate(el) {
  const args = el.dataset.l10nArgs ? JSON.parse(el.dataset.l10nArgs) : {};
  const found = message(el.dataset.l10nId);
  if (!found) {
    if (el.children.length === 0) el.textContent = el.dataset.l10nId;
    return;
  }
  if (found.value) el.textContent = fill(found.value, args);
  for (const [name, value] of Object.entries(found.attributes)) {
    if (attributeNames.has(name)) el.setAttribute(name, fill(value, args));
  }
}

function translateAll() {
  for (const el of document.querySelectorAll('[data-l10n-id]')) translate(el);
}

// Calls fn(locale) after every change of locale; returns what stops it.
export function onChange(fn) {
  changed.add(fn);
  return () => changed.delete(fn);
}
