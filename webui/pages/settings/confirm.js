// A button for a step that cannot be undone: the first press asks in place
// (a second button that does it, and one that keeps things as they are).
import { h } from '../../dom.js';

// labels: { ask, confirm, keep } message ids; attrs go on the first button
// (and aria-describedby on the second too); onConfirm(button) may be async.
export function confirmButton(labels, attrs, onConfirm) {
  const wrap = h('span', { class: 'confirm-step' });
  const ask = h('button', { type: 'button', class: 'quiet', ...attrs, l10n: labels.ask });
  ask.addEventListener('click', () => {
    const confirm = h('button', {
      type: 'button',
      class: 'danger',
      id: attrs.id ? `${attrs.id}-confirm` : null,
      'aria-describedby': attrs['aria-describedby'] ?? null,
      l10n: labels.confirm,
    });
    const keep = h('button', { type: 'button', class: 'quiet', l10n: labels.keep });
    confirm.addEventListener('click', async () => {
      confirm.disabled = true;
      try {
        await onConfirm();
      } finally {
        confirm.disabled = false;
      }
    });
    keep.addEventListener('click', () => {
      wrap.replaceChildren(ask);
      ask.focus();
    });
    wrap.replaceChildren(confirm, keep);
    confirm.focus();
  });
  wrap.append(ask);
  return wrap;
}
