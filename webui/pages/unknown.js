// A path that names no page of ours.
import { h } from '../dom.js';

export function renderUnknown(root) {
  root.replaceChildren(h('main', { class: 'page page-empty' }, h('p', { l10n: 'page-not-found' })));
}
