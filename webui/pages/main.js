// The main page.
import { h } from '../dom.js';

export function render(root) {
  root.replaceChildren(h('main', { class: 'page page-empty' }, h('p', { l10n: 'loading' })));
}
