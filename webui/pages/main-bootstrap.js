// The start-up preparation as the main window shows it while it runs: the
// stage, each item's state, and after a failure the way to try again.
import { h } from '../dom.js';
import { formatPercent } from '../format.js';

const FAILED = new Set(['VALIDATION_CRITICAL_ERROR', 'DEPS_VALIDATION_ERROR', 'DEPS_DOWNLOADING_ERROR', 'INITIALISE_FAILED']);
const KNOWN_ITEMS = new Set(['QUEUED', 'VALIDATING', 'START', 'PROGRESS', 'SUCCESS', 'SKIPPED', 'ERROR']);
const MAX_ITEMS = 100;

function item(name, state) {
  const type = KNOWN_ITEMS.has(state?.type) ? state.type : 'QUEUED';
  const percent = Number.isFinite(state?.percentage) ? Math.max(0, Math.min(100, state.percentage)) : null;
  const l10n =
    type === 'PROGRESS' && percent !== null
      ? ['bootstrap-item-progress-percent', { percent: formatPercent(percent) }]
      : `bootstrap-item-${type.toLowerCase()}`;
  const li = h(
    'li',
    { class: `bootstrap-item item-${type.toLowerCase()}` },
    h('span', { class: 'bootstrap-item-name' }, name),
    h('span', { class: 'bootstrap-item-state', l10n }),
  );
  if (type === 'PROGRESS' || type === 'START') {
    li.append(h('progress', { max: '100', value: percent ?? null, 'aria-label': name }));
  }
  if (type === 'ERROR') {
    const text = [state.message, state.details].filter((s) => typeof s === 'string' && s).join('\n');
    if (text) li.append(h('pre', { class: 'bootstrap-item-error', tabindex: '0' }, text));
  }
  return li;
}

// `status` is the core's status object; `actions` { retry, openTerminal }.
export function renderBootstrap(section, status, actions) {
  const failed = FAILED.has(status.type);
  const children = [h('h1', { id: 'bootstrap-heading', l10n: failed ? 'bootstrap-failed-title' : 'bootstrap-title' })];
  children.push(h('p', { class: 'muted', l10n: `bootstrap-stage-${String(status.type).toLowerCase().replaceAll('_', '-')}` }));
  if (typeof status.message === 'string' && status.message) {
    children.push(h('pre', { class: 'bootstrap-message', tabindex: '0' }, status.message));
  }
  const statuses = status.statuses && typeof status.statuses === 'object' ? Object.entries(status.statuses) : [];
  if (statuses.length) {
    children.push(
      h('ul', { class: 'bootstrap-items' }, statuses.slice(0, MAX_ITEMS).map(([name, state]) => item(name, state))),
    );
  }
  if (failed) {
    children.push(
      h(
        'div',
        { class: 'bootstrap-actions' },
        h('button', { class: 'primary', id: 'bootstrap-retry', l10n: 'bootstrap-retry', onclick: actions.retry }),
        h('button', { id: 'bootstrap-terminal', l10n: 'bootstrap-open-terminal', onclick: actions.openTerminal }),
      ),
    );
  }
  section.replaceChildren(h('div', { class: 'bootstrap-card', role: failed ? 'alert' : 'status' }, children));
}
