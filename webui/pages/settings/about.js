// The about page: the about section of the remote configuration, the
// licences text with its save, and the dependencies with their licences and
// reinstall.
import { invoke } from '../../ipc.js';
import { h } from '../../dom.js';
import { section } from '../../form.js';

// The about items as the page shows them; unknown kinds are left out.
export function aboutView(config) {
  const meta = config?.about_metadata ?? {};
  const items = (Array.isArray(config?.items) ? config.items : []).filter((i) => i?.type === 'url' || i?.type === 'text');
  return { copyright: meta.copyright ?? null, credits: meta.credits ?? null, items };
}

let nextOperation = 1;
export function reinstallCall(name) {
  return [
    'feature_deps_reinstall_dependencies',
    { operationId: `settings-${Date.now()}-${nextOperation++}`, dependencyName: name ?? null },
  ];
}

const failure = (error) => h('p', { class: 'field-error', role: 'status' }, String(error?.message ?? error));

export async function render(container) {
  const aboutPart = h('div');
  const licencesPart = h('div');
  const depsPart = h('div');
  container.replaceChildren(aboutPart, licencesPart, depsPart);
  await Promise.all([renderAbout(aboutPart), renderLicences(licencesPart), renderDependencies(depsPart)]);
}

async function renderAbout(part) {
  let view;
  try {
    view = aboutView(await invoke('feature_about_get_config'));
  } catch (error) {
    part.replaceChildren(section('about-app', failure(error)));
    return;
  }
  const items = view.items.map((item) =>
    item.type === 'url'
      ? h(
          'div',
          { class: 'about-item' },
          h('h3', {}, String(item.title ?? '')),
          // Shown, not followed: a link would take this window away from the settings.
          h('p', {}, String(item.url_title ?? ''), ' ', h('span', { class: 'about-url' }, String(item.url ?? ''))),
        )
      : h('div', { class: 'about-item' }, h('h3', {}, String(item.title ?? '')), h('p', { class: 'about-text' }, String(item.text ?? ''))),
  );
  part.replaceChildren(
    section(
      'about-app',
      view.copyright ? h('p', { class: 'muted' }, String(view.copyright)) : null,
      view.credits ? h('p', { class: 'about-text' }, String(view.credits)) : null,
      ...items,
    ),
  );
}

async function renderLicences(part) {
  const outcome = h('p', { role: 'status', class: 'muted' });
  const save = h('button', { type: 'button', id: 'about-save-licences', l10n: 'about-save-licences' });
  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      const saved = await invoke('feature_about_save_licences_markdown', { markdown: null, fileName: null });
      outcome.replaceChildren(h('span', { l10n: saved ? 'about-licences-saved' : 'about-licences-not-saved' }));
    } catch (error) {
      outcome.replaceChildren(failure(error));
    } finally {
      save.disabled = false;
    }
  });
  let body;
  try {
    const text = await invoke('feature_about_get_licences_markdown');
    body = h('pre', { class: 'licences-text', tabindex: '0', 'aria-labelledby': 'about-licences-heading' }, String(text ?? ''));
  } catch (error) {
    body = failure(error);
    save.disabled = true;
  }
  part.replaceChildren(
    h(
      'section',
      { class: 'form-section', 'aria-labelledby': 'about-licences-heading' },
      h('h2', { id: 'about-licences-heading', l10n: 'about-licences' }),
      body,
      h('div', { class: 'form-actions' }, save),
      outcome,
    ),
  );
}

async function renderDependencies(part) {
  let deps;
  try {
    deps = await invoke('feature_deps_get_dependencies');
  } catch (error) {
    part.replaceChildren(section('about-dependencies', failure(error)));
    return;
  }
  const list = Array.isArray(deps) ? deps : [];
  const all = h('button', { type: 'button', id: 'deps-reinstall-all', l10n: 'about-deps-reinstall-all' });
  const allOutcome = h('p', { role: 'status', class: 'muted' });
  all.addEventListener('click', () => reinstall(null, all, allOutcome));
  part.replaceChildren(
    section(
      'about-dependencies',
      list.length === 0
        ? h('p', { class: 'muted', l10n: 'about-deps-none' })
        : h('ul', { class: 'deps-list' }, list.map((d, i) => dependencyItem(d, i))),
      list.length ? h('div', { class: 'form-actions' }, all) : null,
      allOutcome,
    ),
  );
}

function dependencyItem(dep, index) {
  const headingId = `dep-${index}`;
  const name = String(dep?.name ?? '');
  const outcome = h('div', { role: 'status' });
  const licences = h('button', { type: 'button', 'aria-describedby': headingId, 'aria-expanded': 'false', l10n: 'about-deps-licences' });
  const reinstallButton = h('button', { type: 'button', class: 'quiet', 'aria-describedby': headingId, l10n: 'about-deps-reinstall' });
  const text = h('div');
  licences.addEventListener('click', async () => {
    if (licences.getAttribute('aria-expanded') === 'true') {
      text.replaceChildren();
      licences.setAttribute('aria-expanded', 'false');
      return;
    }
    try {
      const answer = await invoke('feature_deps_get_dependency_licences_markdown', { dependencyName: name });
      text.replaceChildren(
        answer?.checksumMismatchWarning ? h('p', { class: 'notice-inline', l10n: 'about-deps-checksum-warning' }) : null,
        h('pre', { class: 'licences-text', tabindex: '0', 'aria-label': String(answer?.title ?? name) }, String(answer?.markdown ?? '')),
      );
      licences.setAttribute('aria-expanded', 'true');
    } catch (error) {
      text.replaceChildren(failure(error));
    }
  });
  reinstallButton.addEventListener('click', () => reinstall(name, reinstallButton, outcome));
  return h(
    'li',
    { class: 'dep-item' },
    h('h3', { id: headingId }, name),
    dep?.description ? h('p', { class: 'muted' }, String(dep.description)) : null,
    h('div', { class: 'form-actions' }, licences, reinstallButton),
    outcome,
    text,
  );
}

async function reinstall(name, button, outcome) {
  const [cmd, args] = reinstallCall(name);
  button.disabled = true;
  outcome.replaceChildren(h('p', { class: 'muted', l10n: 'about-deps-reinstalling' }));
  try {
    await invoke(cmd, args);
    outcome.replaceChildren(h('p', { l10n: 'about-deps-reinstalled' }));
  } catch (error) {
    outcome.replaceChildren(failure(error));
  } finally {
    button.disabled = false;
  }
}
