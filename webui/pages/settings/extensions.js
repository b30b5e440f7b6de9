// The extensions page: the import, the installed extensions with their
// executables' health check, the preferred extension of each media type, the
// extensions' variables, and the JavaScript engine's memory limits.
//
// An address in the window's query (import_url=…, from a link) only fills the
// import field: nothing is fetched or imported until the user asks for it.
import { invoke, isNotBuilt } from '../../ipc.js';
import { h } from '../../dom.js';
import { selectField, numberField, section, Setting, textField } from '../../form.js';
import { currentLocale, t } from '../../l10n.js';
import { confirmButton } from './confirm.js';
import { formatBytes } from '../../format.js';

export const mediaTypes = ['video', 'image', 'gif', 'pdf'];

// ---- the import: each answer either ends it or names an issue the user may
// accept; the next try then carries every accepted kind.

const acceptedBy = {
  source_verification_failed: 'signature_failure',
  registry_trust_failed: 'validation_failure',
  conflict: 'conflict',
  validation_warning: 'validation_warning',
  command_warning: 'command_warning',
};

// { status, accept (the bypass kind, or null), details, examples, disclaimer }
export function importStep(answer) {
  const status = typeof answer?.status === 'string' ? answer.status : 'failure';
  return {
    status,
    accept: acceptedBy[status] ?? null,
    details: typeof answer?.details === 'string' ? answer.details : '',
    examples: Array.isArray(answer?.examples) ? answer.examples : [],
    disclaimer: answer?.show_disclaimer === true,
  };
}

export function importCall(source, bypass) {
  return ['feature_ext_import_extension', { source, bypass: [...bypass] }];
}

// One executable and its arguments as the line a shell would show.
export function commandLine(example) {
  const quote = (s) => (/^[\w@%+=:,./-]+$/.test(s) ? s : `'${s.replaceAll("'", "'\\''")}'`);
  const args = Array.isArray(example?.args) ? example.args : [];
  return [String(example?.executable ?? ''), ...args.map((a) => quote(String(a)))].join(' ');
}

// ---- settings over the core's getters and setters

// The preferred extension of `mediaType`, read from the extensions list.
export function preferredSetting(mediaType, afterWrite = () => {}) {
  return new Setting({
    get: ['feature_ext_get_extensions_list'],
    read: (answer) =>
      (answer?.extensions ?? []).find((e) => e.media_type === mediaType && e.is_preferred)?.name ?? '',
    set: (name) => ['feature_ext_set_preferred_extension', { extensionName: name }],
    wrote: (_answer, name) => {
      afterWrite();
      return name;
    },
  });
}

// One extension's variable; an empty text removes the user's value.
export function variableSetting(extensionName, variableName) {
  return new Setting({
    get: ['feature_ext_get_extension_variables_list'],
    read: (answer) =>
      (answer?.variables ?? []).find((v) => v.extension_name === extensionName && v.variable_name === variableName)
        ?.value?.value ?? '',
    set: (text) => [
      'feature_ext_upsert_extension_variable_value',
      { extensionName, variableName, value: text === '' ? null : { type: 'string', value: text } },
    ],
    wrote: (_answer, text) => text,
  });
}

export const memoryKeys = ['memory_limit', 'max_stack_size', 'gc_threshold'];

// The three limits, each its own field; a write sends all three, the others
// as last read or written.
export function memorySettings() {
  const latest = {};
  const settings = {};
  for (const key of memoryKeys) {
    settings[key] = new Setting({
      get: ['feature_usersettings_get_js_settings'],
      read: (answer) => {
        if (answer && typeof answer === 'object') Object.assign(latest, answer);
        return answer?.[key];
      },
      set: (n) => ['feature_usersettings_set_js_settings', { params: { ...latest, [key]: n } }],
    });
  }
  return { settings, latest };
}

// ---- the page

export async function render(container, query) {
  const asked = query.get('import_url');
  const importPart = h('div');
  const listPart = h('div');
  const preferredPart = h('div');
  const variablesPart = h('div');
  const memoryPart = h('div');
  container.replaceChildren(importPart, listPart, preferredPart, variablesPart, memoryPart);

  const reloadAll = () => Promise.all([renderList(listPart, preferredPart, reloadAll), renderVariables(variablesPart)]);
  renderImport(importPart, asked, reloadAll);
  await Promise.all([reloadAll(), renderMemory(memoryPart)]);
}

function renderImport(part, asked, imported) {
  const field = h('input', {
    type: 'text',
    id: 'ext-import-source',
    spellcheck: 'false',
    autocomplete: 'off',
    'aria-describedby': 'ext-import-hint',
  });
  if (asked !== null) field.value = asked;
  const start = h('button', { type: 'button', class: 'primary', id: 'ext-import-start', l10n: 'extensions-import-start' });
  const outcome = h('div', { class: 'ext-import-outcome', role: 'status', 'aria-live': 'polite' });
  let bypass = new Set();
  let busy = false;

  const run = async () => {
    const source = field.value.trim();
    if (source === '' || busy) {
      if (source === '') outcome.replaceChildren(h('p', { class: 'field-error', l10n: 'extensions-import-empty' }));
      return;
    }
    busy = true;
    start.disabled = true;
    outcome.className = 'ext-import-outcome';
    outcome.replaceChildren(h('p', { class: 'muted', l10n: 'extensions-import-running' }));
    try {
      const [cmd, args] = importCall(source, bypass);
      const step = importStep(await invoke(cmd, args));
      showStep(step);
      if (step.status === 'success') {
        bypass = new Set();
        await imported();
      }
    } catch (error) {
      outcome.className = 'ext-import-outcome ext-import-stopped';
      outcome.replaceChildren(h('p', { class: 'field-error' }, String(error?.message ?? error)));
    } finally {
      busy = false;
      start.disabled = false;
    }
  };

  function showStep(step) {
    const parts = [h('p', { class: `ext-import-message ext-import-${step.status}`, l10n: `extensions-import-${step.status}` })];
    if (step.details) parts.push(h('pre', { class: 'ext-import-details' }, step.details));
    if (step.examples.length > 0) {
      parts.push(
        h('p', { l10n: 'extensions-import-commands' }),
        h('ul', { class: 'ext-import-commands' }, step.examples.map((e) => h('li', {}, h('code', {}, commandLine(e))))),
      );
    }
    if (step.disclaimer) parts.push(h('p', { class: 'notice-inline', l10n: 'extensions-import-disclaimer' }));
    if (step.accept) {
      const accept = h('button', { type: 'button', l10n: `extensions-import-accept-${step.status}` });
      const cancel = h('button', { type: 'button', class: 'quiet', l10n: 'extensions-import-cancel' });
      accept.addEventListener('click', () => {
        bypass.add(step.accept);
        run();
      });
      cancel.addEventListener('click', () => {
        bypass = new Set();
        outcome.replaceChildren();
        field.focus();
      });
      parts.push(h('div', { class: 'form-actions' }, accept, cancel));
    }
    // The edge's colour says whether it is done, waits for the user, or stopped.
    const tone = step.status === 'success' ? 'done' : step.accept ? 'ask' : 'stopped';
    outcome.className = `ext-import-outcome ext-import-${tone}`;
    outcome.replaceChildren(...parts);
  }

  // Another source starts from nothing accepted.
  field.addEventListener('input', () => {
    bypass = new Set();
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') run();
  });
  start.addEventListener('click', run);

  part.replaceChildren(
    h(
      'section',
      { class: 'form-section', 'aria-labelledby': 'ext-import-heading' },
      h('h2', { id: 'ext-import-heading', l10n: 'extensions-import' }),
      asked !== null ? h('p', { class: 'notice-inline ext-import-asked', l10n: 'extensions-import-asked' }) : null,
      h(
        'div',
        { class: 'field field-wide' },
        h('label', { for: field.id, class: 'field-label', l10n: 'extensions-import-source' }),
        h('div', { class: 'field-inline' }, field, start),
        h('p', { id: 'ext-import-hint', class: 'field-hint muted', l10n: 'extensions-import-hint' }),
      ),
      outcome,
    ),
  );
}

async function renderList(part, preferredPart, reload) {
  let list;
  try {
    list = (await invoke('feature_ext_get_extensions_list'))?.extensions ?? [];
  } catch (error) {
    part.replaceChildren(
      section('extensions-installed', h('p', { class: 'field-error' }, String(error?.message ?? error))),
    );
    preferredPart.replaceChildren();
    return;
  }

  const checkAll = h('button', { type: 'button', l10n: 'extensions-check-all' });
  const allResults = h('div', { role: 'status' });
  checkAll.addEventListener('click', async () => {
    checkAll.disabled = true;
    allResults.replaceChildren(h('p', { class: 'muted', l10n: 'extensions-checking' }));
    try {
      const answer = await invoke('feature_ext_healthcheck_all_extensions_executables');
      allResults.replaceChildren(...(answer?.items ?? []).map((item) => healthReport(item, true)));
      if ((answer?.items ?? []).length === 0) allResults.replaceChildren(h('p', { class: 'muted', l10n: 'extensions-no-executables' }));
    } catch (error) {
      allResults.replaceChildren(h('p', { class: 'field-error' }, String(error?.message ?? error)));
    } finally {
      checkAll.disabled = false;
    }
  });

  part.replaceChildren(
    h(
      'section',
      { class: 'form-section', 'aria-labelledby': 'ext-list-heading' },
      h('h2', { id: 'ext-list-heading', l10n: 'extensions-installed' }),
      list.length === 0
        ? h('p', { class: 'muted', l10n: 'extensions-none' })
        : h('ul', { class: 'ext-list' }, list.map((ext, i) => extensionItem(ext, i, reload))),
      h('div', { class: 'form-actions' }, checkAll),
      allResults,
    ),
  );

  // One choice per media type that has an extension to choose.
  const fields = [];
  for (const type of mediaTypes) {
    const names = list.filter((e) => e.media_type === type).map((e) => e.name);
    if (names.length === 0) continue;
    const setting = preferredSetting(type, () => reload());
    const preferred = list.find((e) => e.media_type === type && e.is_preferred)?.name ?? '';
    const choices = names.map((n) => ({ value: n, text: n }));
    if (preferred === '') choices.unshift({ value: '', text: t('extensions-preferred-none') });
    setting.update(preferred, null);
    fields.push(selectField(setting, `media-type-name-${type}`, choices));
  }
  preferredPart.replaceChildren(
    section(
      'extensions-preferred',
      h('p', { class: 'field-hint muted', l10n: 'extensions-preferred-hint' }),
      ...(fields.length ? fields : [h('p', { class: 'muted', l10n: 'extensions-none' })]),
    ),
  );
}

function extensionItem(ext, index, reload) {
  const headingId = `ext-item-${index}`;
  const results = h('div', { role: 'status' });
  const check = h('button', { type: 'button', 'aria-describedby': headingId, l10n: 'extensions-check' });
  check.addEventListener('click', async () => {
    check.disabled = true;
    results.replaceChildren(h('p', { class: 'muted', l10n: 'extensions-checking' }));
    try {
      const answer = await invoke('feature_ext_healthcheck_extension_executables', {
        extensionName: ext.name,
        executableId: null,
      });
      results.replaceChildren(healthReport(answer?.item ?? {}, false));
    } catch (error) {
      results.replaceChildren(h('p', { class: 'field-error' }, String(error?.message ?? error)));
    } finally {
      check.disabled = false;
    }
  });
  const jobs = h('button', { type: 'button', class: 'quiet', 'aria-describedby': headingId, l10n: 'extensions-show-jobs' });
  jobs.addEventListener('click', () => {
    invoke('feature_ext_show_jobs_history_window', { extensionName: ext.name }).catch((error) =>
      results.replaceChildren(h('p', { class: 'field-error' }, String(error?.message ?? error))),
    );
  });
  const actions = h('div', { class: 'form-actions' }, check, jobs);
  if (!ext.is_predefined) actions.append(deleteControl(ext, headingId, results, reload));

  const executables = (ext.embedded_dependency_executables ?? []).map((d) =>
    h(
      'li',
      {},
      h('code', {}, String(d.variable_name ?? '')),
      ' ',
      d.executable_path ? h('span', { class: 'muted' }, String(d.executable_path)) : h('span', { class: 'muted', l10n: 'extensions-executable-missing' }),
    ),
  );
  const publisher = ext.publisher ?? {};
  return h(
    'li',
    { class: 'ext-item' },
    h(
      'div',
      { class: 'ext-item-head' },
      h('h3', { id: headingId }, String(ext.name ?? '')),
      h('span', { class: 'ext-badge', l10n: `media-type-name-${ext.media_type}` }),
      ext.is_predefined ? h('span', { class: 'ext-badge', l10n: 'extensions-predefined' }) : null,
      ext.is_preferred ? h('span', { class: 'ext-badge ext-badge-accent', l10n: 'extensions-preferred-badge' }) : null,
    ),
    ext.description ? h('p', {}, String(ext.description)) : null,
    h(
      'p',
      { class: 'muted' },
      h('span', { l10n: ['extensions-version', { version: Number(ext.version ?? 0) }] }),
      ' · ',
      h('span', { l10n: ['extensions-publisher', { name: String(publisher.name ?? '') }] }),
      ' · ',
      h('span', { l10n: `extensions-verification-${publisher.verification_status ?? 'unknown'}` }),
    ),
    executables.length ? h('ul', { class: 'ext-executables' }, executables) : null,
    actions,
    results,
  );
}

function deleteControl(ext, headingId, results, reload) {
  return confirmButton(
    { ask: 'extensions-delete', confirm: 'extensions-delete-confirm', keep: 'extensions-delete-keep' },
    { 'aria-describedby': headingId },
    async () => {
      try {
        await invoke('feature_ext_delete_extension', { extensionName: ext.name });
        await reload();
      } catch (error) {
        results.replaceChildren(h('p', { class: 'field-error' }, String(error?.message ?? error)));
      }
    },
  );
}

// One extension's health check: each executable with its command and result.
function healthReport(item, named) {
  const rows = (item.items ?? []).map((exe) => {
    const result = exe.result ?? {};
    const ok = result.type === 'success';
    const detail = result.details ?? result.reference ?? '';
    return h(
      'li',
      { class: ok ? 'health-ok' : 'health-bad' },
      h('span', { class: ok ? 'job-status job-status-ok' : 'job-status job-status-bad', l10n: `extensions-health-${result.type ?? 'error'}` }),
      ' ',
      h('code', {}, commandLine(exe)),
      detail ? h('p', { class: 'field-hint' }, String(detail)) : null,
      result.output ? h('pre', { class: 'ext-import-details' }, String(result.output)) : null,
    );
  });
  return h(
    'div',
    { class: 'health-report' },
    named ? h('h3', {}, String(item.extension_name ?? '')) : null,
    item.error ? h('p', { class: 'field-error' }, String(item.error)) : null,
    rows.length ? h('ul', {}, rows) : item.error ? null : h('p', { class: 'muted', l10n: 'extensions-no-executables' }),
  );
}

async function renderVariables(part) {
  let variables;
  try {
    variables = (await invoke('feature_ext_get_extension_variables_list'))?.variables ?? [];
  } catch (error) {
    part.replaceChildren(section('extensions-variables', h('p', { class: 'field-error' }, String(error?.message ?? error))));
    return;
  }
  const fields = variables.map((v) => {
    const setting = variableSetting(v.extension_name, v.variable_name);
    setting.update(v.value?.value ?? '', null);
    const attrs = v.value?.default_value ? { placeholder: String(v.value.default_value) } : {};
    const el = textField(
      setting,
      ['extensions-variable', { extension: String(v.extension_name), variable: String(v.variable_name) }],
      null,
      attrs,
    );
    if (v.description) el.insertBefore(h('p', { class: 'field-hint muted' }, String(v.description)), el.lastChild);
    return el;
  });
  part.replaceChildren(
    section(
      'extensions-variables',
      ...(fields.length ? [h('p', { class: 'field-hint muted', l10n: 'extensions-variables-hint' }), ...fields] : [h('p', { class: 'muted', l10n: 'extensions-variables-none' })]),
    ),
  );
}

async function renderMemory(part) {
  const { settings, latest } = memorySettings();
  await Promise.all(Object.values(settings).map((s) => s.load()));
  const usage = h('p', { role: 'status' });
  const showUsage = (answer) => {
    const locale = currentLocale();
    // Nothing runs between jobs: no engine, no use.
    if (!answer?.limit) {
      usage.replaceChildren(h('span', { class: 'muted', l10n: 'extensions-memory-idle' }));
      return;
    }
    usage.replaceChildren(
      h('span', {
        l10n: ['extensions-memory-usage', { current: formatBytes(answer?.current, locale), limit: formatBytes(answer?.limit, locale) }],
      }),
    );
  };
  const failed = (error) => {
    usage.replaceChildren(
      isNotBuilt(error) ? h('span', { l10n: 'setting-not-built' }) : h('span', { class: 'field-error' }, String(error?.message ?? error)),
    );
  };
  const refresh = h('button', { type: 'button', l10n: 'extensions-memory-refresh' });
  const apply = h('button', { type: 'button', l10n: 'extensions-memory-apply' });
  refresh.addEventListener('click', () => invoke('feature_ext_get_memory_usage').then(showUsage, failed));
  apply.addEventListener('click', () =>
    invoke('feature_ext_apply_memory_settings', { params: { ...latest } }).then(showUsage, failed),
  );
  part.replaceChildren(
    section(
      'extensions-memory',
      h('p', { class: 'field-hint muted', l10n: 'extensions-memory-hint' }),
      numberField(settings.memory_limit, 'extensions-memory-limit', { min: 384000 }),
      numberField(settings.max_stack_size, 'extensions-memory-stack', { min: 256000 }),
      numberField(settings.gc_threshold, 'extensions-memory-gc', { min: 512000 }),
      usage,
      h('div', { class: 'form-actions' }, refresh, apply),
    ),
  );
  try {
    showUsage(await invoke('feature_ext_get_memory_usage'));
  } catch (error) {
    failed(error);
  }
}
