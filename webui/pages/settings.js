// The settings window.
import { h } from '../dom.js';

export function render(root) {
  root.replaceChildren(h('main', { class: 'page' }, h('h1', { l10n: 'settings-title' })));
}
