// The software-update page. This build has no updater: the state is the
// core's fixed answer, and the controls say why they do nothing here.
import { invoke } from '../../ipc.js';
import { h } from '../../dom.js';
import { section } from '../../form.js';

// What the page shows of the core's state.
export function updateView(state) {
  return {
    available: state?.isUpdaterAvailable === true,
    version: typeof state?.currentVersion === 'string' ? state.currentVersion : '',
    automatic: state?.automaticChecksEnabled === true,
  };
}

export async function render(container) {
  let view;
  try {
    view = updateView(await invoke('feature_software_update_get_state'));
  } catch (error) {
    container.replaceChildren(h('p', { class: 'field-error', role: 'status' }, String(error?.message ?? error)));
    return;
  }
  const automatic = h('input', { type: 'checkbox', id: 'update-automatic', 'aria-describedby': 'update-why' });
  automatic.checked = view.automatic;
  automatic.disabled = !view.available;
  const check = h('button', { type: 'button', id: 'update-check', 'aria-describedby': 'update-why', l10n: 'update-check-now' });
  check.disabled = !view.available;
  const outcome = h('p', { role: 'status', class: 'muted' });
  check.addEventListener('click', async () => {
    try {
      const answer = await invoke('feature_software_update_check_now');
      outcome.replaceChildren(h('span', { l10n: answer?.update ? 'update-found' : 'update-none' }));
    } catch (error) {
      outcome.replaceChildren(h('span', { class: 'field-error' }, String(error?.message ?? error)));
    }
  });
  automatic.addEventListener('change', () =>
    invoke('feature_software_update_set_automatic_checks_enabled', { enabled: automatic.checked }).catch((error) => {
      automatic.checked = !automatic.checked;
      outcome.replaceChildren(h('span', { class: 'field-error' }, String(error?.message ?? error)));
    }),
  );
  container.replaceChildren(
    section(
      'update-version',
      h('p', { class: 'update-version' }, h('span', { l10n: ['update-current-version', { version: view.version }] })),
      h('p', { id: 'update-why', class: 'notice-inline', l10n: view.available ? 'update-available-here' : 'update-not-on-linux' }),
      h(
        'div',
        { class: 'field field-check' },
        h('label', { for: automatic.id, class: 'field-label', l10n: 'update-automatic' }),
        automatic,
      ),
      h('div', { class: 'form-actions' }, check),
      outcome,
    ),
  );
}
