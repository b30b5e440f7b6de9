// Small helpers for building elements without markup strings: every text goes
// in as text, so nothing from the core is ever read as HTML.
import { localise } from './l10n.js';

// h('button', { class: 'primary', l10n: 'add-files', onclick: fn }, child...)
//  class      class names (a string)
//  l10n       a message id, or [id, args]: the text and the message's
//             attributes (aria-label, title, placeholder) follow the locale
//  on<event>  a listener
//  anything else is set as an attribute (true sets it empty, false/null skips)
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  let l10n = null;
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'l10n') l10n = Array.isArray(value) ? value : [value];
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  // Last, so that a message of attributes alone sees the children and keeps them.
  if (l10n) localise(el, l10n[0], l10n[1]);
  return el;
}

// Replaces everything in `el` with `children`.
export function replaceChildren(el, ...children) {
  el.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
}
