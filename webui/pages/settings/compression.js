// The compression page: the list of reusable presets (select, create,
// rename, duplicate, delete, reorder, reset) and the selected preset's
// values: its presets per media type, whose choices the core's options
// catalogue names, and its four file parameters with the file-name preview.
import { invoke, listen } from '../../ipc.js';
import { h } from '../../dom.js';
import { checkboxField, selectField, section, Setting, textField } from '../../form.js';
import { t } from '../../l10n.js';
import { confirmButton } from './confirm.js';

export const mediaTypes = ['video', 'image', 'gif', 'pdf'];

// ---- the list of presets: every change answers the new state.

export function stateOf(answer) {
  const items = Array.isArray(answer?.items) ? [...answer.items] : [];
  items.sort((a, b) => Number(a.orderIndex ?? 0) - Number(b.orderIndex ?? 0));
  return { items, selectedId: typeof answer?.selectedId === 'string' ? answer.selectedId : null };
}

// The ids with `id` moved by `step` places (−1 up, +1 down); null at an end.
export function moved(items, id, step) {
  const ids = items.map((i) => i.id);
  const at = ids.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

export const listCalls = {
  state: () => ['feature_mediapresets_get_reusable_media_presets_state', {}],
  select: (id) => ['feature_mediapresets_select_reusable_media_presets', { id }],
  create: () => ['feature_mediapresets_create_reusable_media_presets', {}],
  duplicate: (id) => ['feature_mediapresets_duplicate_reusable_media_presets', { id }],
  rename: (id, displayName) => ['feature_mediapresets_rename_reusable_media_presets', { id, displayName }],
  remove: (id) => ['feature_mediapresets_delete_reusable_media_presets', { id }],
  reset: (id) => ['feature_mediapresets_reset_reusable_media_presets', { id }],
  reorder: (orderedIds) => ['feature_mediapresets_reorder_reusable_media_presets', { orderedIds }],
};

// ---- the options catalogue: per media type, sections of choices.

// The catalogue arrives as JSON text; what does not fit reads as no sections.
export function optionsOf(text) {
  let doc;
  try {
    doc = typeof text === 'string' ? JSON.parse(text) : text;
  } catch {
    doc = null;
  }
  const out = {};
  for (const type of mediaTypes) {
    const sections = Array.isArray(doc?.[type]?.sections) ? doc[type].sections : [];
    out[type] = sections
      .filter((s) => typeof s?.id === 'string' && Array.isArray(s.options))
      .map((s) => ({
        id: s.id,
        options: s.options.filter((o) => typeof o?.id === 'string' && o.type === 'singleSelect').map((o) => o.id),
      }))
      .filter((s) => s.options.length > 0);
  }
  return out;
}

// A catalogue id as a person reads it, unless a message names it.
export function label(prefix, id) {
  const key = `${prefix}-${id}`;
  const text = t(key);
  if (text !== key) return text;
  const words = String(id).replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// ---- the selected preset's values

// One key of the presets of one media type: { type: optionId } inside the
// whole presets object, which the setter takes whole.
export function presetSetting(id, mediaType, key) {
  let whole = {};
  return new Setting({
    get: ['feature_mediapresets_get_media_presets', { id, mediaType }],
    read: (answer) => {
      whole = answer && typeof answer === 'object' ? answer : {};
      return whole[key]?.type ?? '';
    },
    set: (option) => {
      whole = { ...whole, [key]: { ...(whole[key] ?? {}), type: option } };
      return ['feature_mediapresets_set_media_presets', { id, mediaType, presets: whole }];
    },
    wrote: (_answer, option) => option,
  });
}

// A tagged choice ({type, …}) whose type and text are edited apart: the
// setting's value is the whole object.
export function fileParamSetting(id, getter, setter) {
  return new Setting({
    get: [getter, { id }],
    set: (params) => [setter, { id, params }],
    wrote: (_answer, params) => params,
  });
}

export function fileSettings(id) {
  return {
    outputDirectory: fileParamSetting(id, 'feature_mediapresets_get_output_directory', 'feature_mediapresets_set_output_directory'),
    outputFileName: fileParamSetting(id, 'feature_mediapresets_get_output_filename', 'feature_mediapresets_set_output_filename'),
    inputFileBehaviour: fileParamSetting(
      id,
      'feature_mediapresets_get_input_file_behaviour',
      'feature_mediapresets_set_input_file_behaviour',
    ),
    copyMetadata: new Setting({
      get: ['feature_mediapresets_get_enable_copy_fs_metadata', { id }],
      set: (enabled) => ['feature_mediapresets_set_enable_copy_fs_metadata', { id, enabled }],
      wrote: (_answer, enabled) => enabled,
    }),
  };
}

export function popoverPresetSetting() {
  return new Setting({
    get: ['feature_mediapresets_get_popover_reusable_media_presets_id'],
    read: (answer) => answer ?? '',
    set: (id) => ['feature_mediapresets_set_popover_reusable_media_presets_id', { id: id === '' ? null : id }],
    wrote: (_answer, id) => id,
  });
}

// ---- the page

export async function render(container) {
  const listPart = h('div');
  const valuesPart = h('div');
  container.replaceChildren(listPart, valuesPart);
  let state = { items: [], selectedId: null };
  let options = null;
  let shownValuesOf = null;
  let disposers = [];
  let paints = 0;

  const run = async (call, focusId) => {
    const [cmd, args] = call;
    try {
      state = stateOf(await invoke(cmd, args));
      listError = null;
    } catch (error) {
      listError = String(error?.message ?? error);
    }
    await paint(focusId);
  };
  let listError = null;
  let renaming = false;

  async function reload() {
    await run(listCalls.state());
  }

  async function paint(focusId) {
    // A repaint keeps the keyboard where it was.
    const had = listPart.contains(document.activeElement) ? document.activeElement.id : null;
    paintList();
    const target = document.getElementById(focusId ?? had ?? '');
    if (target && !target.disabled) target.focus();
    else if (focusId || had) document.getElementById('preset-select')?.focus();
    if (state.selectedId !== shownValuesOf) await paintValues();
  }

  function paintList() {
    const selected = state.items.find((i) => i.id === state.selectedId) ?? null;
    const select = h('select', { id: 'preset-select' }, state.items.map((i) => h('option', { value: i.id }, String(i.displayName ?? i.id))));
    select.value = state.selectedId ?? '';
    select.addEventListener('change', () => run(listCalls.select(select.value), 'preset-select'));
    const button = (id, l10n, onclick, disabled = false) =>
      h('button', { type: 'button', id, l10n, onclick, disabled: disabled || !selected });
    const actions = h(
      'div',
      { class: 'form-actions preset-actions' },
      h('button', { type: 'button', id: 'preset-create', l10n: 'compression-preset-create', onclick: () => run(listCalls.create(), 'preset-select') }),
      button('preset-duplicate', 'compression-preset-duplicate', () => run(listCalls.duplicate(selected.id), 'preset-select')),
      button('preset-rename', 'compression-preset-rename', () => {
        renaming = true;
        paintList();
        document.getElementById('preset-name')?.focus();
      }),
      button('preset-up', 'compression-preset-up', () => run(listCalls.reorder(moved(state.items, selected.id, -1)), 'preset-up'), !moved(state.items, selected?.id, -1)),
      button('preset-down', 'compression-preset-down', () => run(listCalls.reorder(moved(state.items, selected.id, 1)), 'preset-down'), !moved(state.items, selected?.id, 1)),
      button('preset-reset', 'compression-preset-reset', () => run(listCalls.reset(selected.id), 'preset-select')),
      deleteButton(selected, state.items.length <= 1),
    );
    let rename = null;
    if (renaming && selected) {
      const name = h('input', { type: 'text', id: 'preset-name', value: String(selected.displayName ?? '') });
      const save = () => {
        renaming = false;
        run(listCalls.rename(selected.id, name.value), 'preset-select');
      };
      name.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') save();
        if (e.key === 'Escape') {
          renaming = false;
          paintList();
          document.getElementById('preset-rename')?.focus();
        }
      });
      rename = h(
        'div',
        { class: 'field' },
        h('label', { for: 'preset-name', class: 'field-label', l10n: 'compression-preset-name' }),
        h(
          'div',
          { class: 'field-inline' },
          name,
          h('button', { type: 'button', class: 'primary', l10n: 'compression-preset-save', onclick: save }),
          h('button', {
            type: 'button',
            class: 'quiet',
            l10n: 'compression-preset-cancel',
            onclick: () => {
              renaming = false;
              paintList();
            },
          }),
        ),
      );
    }
    listPart.replaceChildren(
      h(
        'section',
        { class: 'form-section', 'aria-labelledby': 'presets-heading' },
        h('h2', { id: 'presets-heading', l10n: 'compression-presets' }),
        h(
          'div',
          { class: 'field' },
          h('label', { for: 'preset-select', class: 'field-label', l10n: 'compression-preset' }),
          select,
        ),
        rename,
        actions,
        h('p', { class: 'field-error', role: 'status' }, listError ?? ''),
      ),
    );
  }

  function deleteButton(selected, last) {
    return confirmButton(
      { ask: 'compression-preset-delete', confirm: 'compression-preset-delete-confirm', keep: 'compression-preset-cancel' },
      { id: 'preset-delete', disabled: !selected || last },
      () => run(listCalls.remove(selected.id), 'preset-select'),
    );
  }

  async function paintValues() {
    for (const stop of disposers) stop();
    disposers = [];
    // Only the latest paint shows; an earlier one still loading is dropped.
    const paintNumber = ++paints;
    const id = state.selectedId;
    shownValuesOf = id;
    if (!id) {
      valuesPart.replaceChildren(h('p', { class: 'muted', l10n: 'compression-no-preset' }));
      return;
    }
    if (!options) {
      try {
        options = optionsOf(await invoke('feature_mediapresets_get_media_presets_options'));
      } catch {
        options = optionsOf(null);
      }
    }
    const parts = [];
    const loads = [];
    for (const type of mediaTypes) {
      const fields = [];
      for (const s of options[type]) {
        const setting = presetSetting(id, type, s.id);
        disposers.push(() => setting.dispose());
        loads.push(setting.load());
        const el = selectField(setting, ['compression-option', { name: label('preset-section', s.id) }], s.options.map((o) => ({ value: o, text: label(`preset-option-${s.id}`, o) })));
        fields.push(el);
      }
      if (fields.length) parts.push(section(`media-type-name-${type}`, ...fields));
    }
    const files = fileSettings(id);
    for (const s of Object.values(files)) {
      disposers.push(() => s.dispose());
      loads.push(s.load());
    }
    const popover = popoverPresetSetting();
    disposers.push(() => popover.dispose());
    loads.push(popover.load());
    await Promise.all(loads);
    if (paintNumber !== paints) return;
    parts.push(fileSection(files));
    parts.push(
      section(
        'compression-popover',
        selectField(popover, 'compression-popover-preset', [
          { value: '', text: t('compression-popover-same') },
          ...state.items.map((i) => ({ value: i.id, text: String(i.displayName ?? i.id) })),
        ]),
      ),
    );
    valuesPart.replaceChildren(...(parts.length ? parts : [h('p', { class: 'muted', l10n: 'compression-no-options' })]));
  }

  // A change made elsewhere (another window, a reset) may touch the
  // selected preset's values too: both parts are read again.
  listen('media-presets-reusable-changed', () => {
    shownValuesOf = null;
    reload();
  });
  await reload();
}

// The file parameters: where the output goes, its name, the input file and
// the metadata.
function fileSection(files) {
  // The directory: "same as input" or a custom one, typed or chosen.
  const dirKind = derived(files.outputDirectory, (v) => v?.type ?? 'sameAsInput', (kind) =>
    kind === 'custom' ? { type: 'custom', directory: files.outputDirectory.value?.directory ?? '' } : { type: 'sameAsInput' },
  );
  const dirText = derived(files.outputDirectory, (v) => v?.directory ?? '', (directory) => ({ type: 'custom', directory }));
  const dirField = textField(dirText, 'compression-output-directory-path');
  const showDir = () => (dirField.hidden = files.outputDirectory.value?.type !== 'custom');
  files.outputDirectory.onChange(showDir);
  showDir();

  const nameKind = derived(files.outputFileName, (v) => v?.type ?? 'buildFromPattern', (kind) =>
    kind === 'specificName'
      ? { type: 'specificName', name: files.outputFileName.value?.name ?? '' }
      : { type: 'buildFromPattern', pattern: files.outputFileName.value?.pattern ?? '' },
  );
  const nameText = derived(
    files.outputFileName,
    (v) => (v?.type === 'specificName' ? v?.name : v?.pattern) ?? '',
    (text) =>
      files.outputFileName.value?.type === 'specificName' ? { type: 'specificName', name: text } : { type: 'buildFromPattern', pattern: text },
  );
  const nameField = textField(nameText, 'compression-output-name-text');
  const preview = h('p', { class: 'field-hint', role: 'status', id: 'compression-name-preview' });
  nameField.insertBefore(preview, nameField.lastChild);
  const showPreview = async () => {
    const v = files.outputFileName.value;
    if (v?.type !== 'buildFromPattern') {
      preview.replaceChildren();
      return;
    }
    try {
      const shown = await invoke('feature_mediapresets_get_output_file_name_preview', { pattern: String(v.pattern ?? '') });
      preview.replaceChildren(h('span', { l10n: ['compression-name-preview', { name: String(shown) }] }));
    } catch (error) {
      preview.replaceChildren(h('span', { class: 'field-error' }, String(error?.message ?? error)));
    }
  };
  files.outputFileName.onChange(showPreview);
  showPreview();

  const input = derived(files.inputFileBehaviour, (v) => v?.type ?? 'keep', (type) => ({ type }));
  return section(
    'compression-files',
    selectField(dirKind, 'compression-output-directory', [
      { value: 'sameAsInput', l10n: 'compression-output-directory-same' },
      { value: 'custom', l10n: 'compression-output-directory-custom' },
    ]),
    dirField,
    selectField(nameKind, 'compression-output-name', [
      { value: 'buildFromPattern', l10n: 'compression-output-name-pattern' },
      { value: 'specificName', l10n: 'compression-output-name-specific' },
    ]),
    nameField,
    selectField(input, 'compression-input-file', [
      { value: 'keep', l10n: 'compression-input-file-keep' },
      { value: 'moveToTrash', l10n: 'compression-input-file-trash' },
    ]),
    checkboxField(files.copyMetadata, 'compression-copy-metadata'),
  );
}

// A view of one part of a setting whose value is an object: it shows
// pick(value), and writing it writes make(part) to the whole.
function derived(whole, pick, make) {
  const view = {
    get value() {
      return whole.value === undefined ? undefined : pick(whole.value);
    },
    get error() {
      return whole.error;
    },
    get notBuilt() {
      return whole.notBuilt;
    },
    onChange: (fn) => whole.onChange(() => fn(view)),
    write: (part) => whole.write(make(part)),
  };
  return view;
}
