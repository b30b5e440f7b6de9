// Settings forms: a setting is read by its getter, written by its setter and
// refreshed by its change event. The model below is free of the DOM, so that
// node runs it against the headless program; the binders after it tie one
// setting to one control.
import { invoke, isNotBuilt, listen } from './ipc.js';
import { h } from './dom.js';
import { localise } from './l10n.js';

// spec:
//   get:   [cmd, args?]                      the getter
//   set:   (value) => [cmd, args]            the setter's call for a value
//   read:  (answer) => value                 the value in a getter's answer (default: as it is)
//   wrote: (answer, value) => value          the value shown after a setter's answer
//                                            (default: read(answer) when the answer is not null, else value)
//   event: name, fromEvent: (payload) => value | undefined   a change told by the core
export class Setting {
  constructor(spec) {
    this.spec = { read: (a) => a, ...spec };
    this.value = undefined;
    this.error = null; // the last failure text
    this.notBuilt = null; // the failure text when the command is not there yet
    this.listeners = new Set();
    this.stop = spec.event
      ? listen(spec.event, (payload) => {
          const value = this.spec.fromEvent ? this.spec.fromEvent(payload) : this.spec.read(payload);
          if (value !== undefined) this.update(value, null);
        })
      : () => {};
  }

  update(value, error) {
    this.value = value;
    this.error = error;
    for (const fn of [...this.listeners]) fn(this);
  }

  // Calls fn(setting) after every change of value or error.
  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async load() {
    const [cmd, args] = this.spec.get;
    try {
      this.update(this.spec.read(await invoke(cmd, args ?? {})), null);
    } catch (error) {
      this.fail(error);
    }
    return this.value;
  }

  // Writes `value`; afterwards `value` is what the core holds, and a refusal
  // is in `error` with the value unchanged.
  async write(value) {
    if (!this.spec.set) return this.value;
    const [cmd, args] = this.spec.set(value);
    try {
      const answer = await invoke(cmd, args);
      const shown = this.spec.wrote
        ? this.spec.wrote(answer, value)
        : answer === null || answer === undefined
          ? value
          : this.spec.read(answer);
      this.update(shown, null);
    } catch (error) {
      this.fail(error);
    }
    return this.value;
  }

  fail(error) {
    const text = String(error?.message ?? error);
    if (isNotBuilt(error)) this.notBuilt = text;
    this.update(this.value, text);
  }

  dispose() {
    this.stop();
    this.listeners.clear();
  }
}

// ---- binders: one control per setting, with its label and its error line.

let nextId = 1;

// A labelled row: the control, its label (a message id) and a line for the
// core's refusal. Returns { row, control, message }.
function row(labelId, control, hintId) {
  const id = control.id || `field-${nextId++}`;
  control.id = id;
  const message = h('p', { class: 'field-error', id: `${id}-error`, role: 'status' });
  control.setAttribute('aria-describedby', message.id);
  const label = h('label', { for: id, class: 'field-label', l10n: labelId });
  const hint = hintId ? h('p', { class: 'field-hint muted', l10n: hintId }) : null;
  return { row: h('div', { class: 'field' }, label, control, hint, message), control, message };
}

function follow(setting, control, message, show) {
  const paint = () => {
    if (setting.notBuilt) {
      control.disabled = true;
      message.textContent = '';
      message.append(h('span', { l10n: 'setting-not-built' }));
    } else {
      message.textContent = setting.error ?? '';
    }
    if (setting.value !== undefined) show(setting.value);
  };
  setting.onChange(paint);
  paint();
}

export function checkboxField(setting, labelId, hintId) {
  const control = h('input', { type: 'checkbox' });
  const { row: el, message } = row(labelId, control, hintId);
  el.classList.add('field-check');
  control.addEventListener('change', () => setting.write(control.checked));
  follow(setting, control, message, (v) => (control.checked = Boolean(v)));
  return el;
}

// options: [{ value, l10n }] for our texts, [{ value, text }] for the core's
// (names, locales); the value written keeps its type.
export function selectField(setting, labelId, options, hintId) {
  const control = h(
    'select',
    {},
    options.map((o) => h('option', { value: String(o.value), l10n: o.l10n }, o.l10n ? null : String(o.text))),
  );
  const { row: el, message } = row(labelId, control, hintId);
  control.addEventListener('change', () => {
    const chosen = options.find((o) => String(o.value) === control.value);
    setting.write(chosen ? chosen.value : control.value);
  });
  follow(setting, control, message, (v) => (control.value = String(v)));
  return el;
}

export function numberField(setting, labelId, { min, max, step = 1 } = {}, hintId) {
  const control = h('input', { type: 'number', min, max, step, inputmode: 'numeric' });
  const { row: el, message } = row(labelId, control, hintId);
  control.addEventListener('change', () => {
    const n = Number(control.value);
    if (control.value === '' || !Number.isFinite(n)) {
      control.value = String(setting.value ?? '');
      return;
    }
    setting.write(n);
  });
  follow(setting, control, message, (v) => (control.value = String(v)));
  return el;
}

// Written when the field is left or Enter is pressed, not on every key.
export function textField(setting, labelId, hintId, attrs = {}) {
  const control = h('input', { type: 'text', spellcheck: 'false', ...attrs });
  const { row: el, message } = row(labelId, control, hintId);
  control.addEventListener('change', () => setting.write(control.value));
  follow(setting, control, message, (v) => (control.value = v === null ? '' : String(v)));
  return el;
}

// A group of fields under a heading (a message id).
export function section(titleId, ...fields) {
  return h('section', { class: 'form-section' }, h('h2', { l10n: titleId }), ...fields);
}


// ---- binders for values that are more than one control

// A row whose second column holds several controls; the label names the first.
function group(labelId, controls, hintId) {
  const parts = row(labelId, controls[0], hintId);
  const box = h('div', { class: 'field-controls' });
  parts.row.insertBefore(box, controls[0]);
  box.append(...controls);
  return parts;
}

// Keeps every control of a group disabled once the command is missing.
function followGroup(setting, controls, message, show) {
  follow(setting, controls[0], message, show);
  const sync = () => {
    if (setting.notBuilt) for (const c of controls) c.disabled = true;
  };
  setting.onChange(sync);
  sync();
}

// A list value edited as one checkbox per possible member; written in the
// order of `options` ([{ value, l10n }]).
export function checkListField(setting, labelId, options, hintId) {
  const boxes = options.map((o) => h('input', { type: 'checkbox', value: String(o.value) }));
  const legendId = `field-${nextId++}`;
  const message = h('p', { class: 'field-error', id: `${legendId}-error`, role: 'status' });
  const hint = hintId ? h('p', { class: 'field-hint muted', l10n: hintId }) : null;
  const el = h(
    'fieldset',
    { class: 'field field-list', 'aria-describedby': message.id },
    h('legend', { class: 'field-label', id: legendId, l10n: labelId }),
    h(
      'div',
      { class: 'field-controls' },
      options.map((o, i) => h('label', { class: 'field-choice' }, boxes[i], h('span', { l10n: o.l10n }))),
    ),
    hint,
    message,
  );
  const chosen = () => options.filter((_, i) => boxes[i].checked).map((o) => o.value);
  for (const box of boxes) box.addEventListener('change', () => setting.write(chosen()));
  followGroup(setting, boxes, message, (v) => {
    const members = new Set((Array.isArray(v) ? v : []).map(String));
    for (const box of boxes) box.checked = members.has(box.value);
  });
  return el;
}

// A value tagged by "type" ({ type } or { type, [key]: x }): a select of the
// variants and one input for the member of the variant chosen, which is
// disabled for a variant without one.
//   variants: [{ type, l10n, key?, input: 'number' | 'text', valueLabel, min, max,
//                initial: x | async () => x }]   (initial: the member when switched to)
// `actions` are further controls (buttons) placed beside them.
export function variantField(setting, labelId, { variants, actions = [] }, hintId) {
  const select = h(
    'select',
    {},
    variants.map((v) => h('option', { value: v.type, l10n: v.l10n })),
  );
  const input = h('input', { type: 'text', spellcheck: 'false' });
  // The input's own name follows the variant; the row's label names the select.
  const inputName = h('span', { class: 'visually-hidden', id: `field-${nextId++}` });
  input.setAttribute('aria-labelledby', inputName.id);
  const { row: el, message } = group(labelId, [select, input, ...actions], hintId);
  el.append(inputName);
  input.hidden = !variants[0].key;
  const variantOf = (type) => variants.find((v) => v.type === type) ?? variants[0];
  const shape = (variant) => {
    if (!variant.key) return;
    const numeric = variant.input === 'number';
    input.type = numeric ? 'number' : 'text';
    for (const [name, value] of [
      ['min', variant.min],
      ['max', variant.max],
      ['step', numeric ? 1 : undefined],
      ['inputmode', numeric ? 'numeric' : undefined],
    ])
      value === undefined ? input.removeAttribute(name) : input.setAttribute(name, String(value));
    if (variant.valueLabel) localise(inputName, variant.valueLabel);
  };
  // The member typed, or undefined when it is not one.
  const typed = (variant) => {
    if (variant.input !== 'number') return input.value;
    const n = Number(input.value);
    return input.value === '' || !Number.isFinite(n) ? undefined : n;
  };
  select.addEventListener('change', async () => {
    const variant = variantOf(select.value);
    if (!variant.key) {
      setting.write({ type: variant.type });
      return;
    }
    shape(variant);
    let member = variant.initial;
    try {
      if (typeof member === 'function') member = await member();
    } catch (error) {
      setting.fail(error);
      return;
    }
    setting.write({ type: variant.type, [variant.key]: member ?? typed(variant) ?? '' });
  });
  input.addEventListener('change', () => {
    const variant = variantOf(select.value);
    const member = typed(variant);
    if (!variant.key || member === undefined) {
      input.value = String(setting.value?.[variant.key] ?? '');
      return;
    }
    setting.write({ type: variant.type, [variant.key]: member });
  });
  followGroup(setting, [select, input, ...actions], message, (v) => {
    const variant = variantOf(v?.type);
    select.value = variant.type;
    shape(variant);
    input.value = variant.key && v[variant.key] !== undefined ? String(v[variant.key]) : '';
    input.disabled = Boolean(setting.notBuilt) || !variant.key;
    // A variant without a member has nothing to type.
    input.hidden = !variant.key;
  });
  return el;
}

// A JSON value edited as text; text that is not JSON is not written and
// says so (the message `invalidId`).
export function jsonField(setting, labelId, invalidId, hintId) {
  const control = h('textarea', { spellcheck: 'false', rows: 4, class: 'field-json' });
  const { row: el, message } = row(labelId, control, hintId);
  control.addEventListener('change', () => {
    let value;
    try {
      value = JSON.parse(control.value);
    } catch {
      message.textContent = '';
      message.append(h('span', { l10n: invalidId }));
      return;
    }
    setting.write(value);
  });
  follow(setting, control, message, (v) => (control.value = JSON.stringify(v, null, 2)));
  return el;
}

// A secret text: masked until "Show" is pressed; written when the field is
// left or Enter is pressed. `actions` are further buttons beside it.
export function secretField(setting, labelId, { showLabel, actions = [] } = {}, hintId) {
  const control = h('input', { type: 'password', spellcheck: 'false', autocomplete: 'off' });
  const reveal = h('button', { type: 'button', class: 'quiet', 'aria-pressed': 'false', l10n: showLabel });
  reveal.addEventListener('click', () => {
    const shown = control.type === 'password';
    control.type = shown ? 'text' : 'password';
    reveal.setAttribute('aria-pressed', String(shown));
  });
  const { row: el, message } = group(labelId, [control, reveal, ...actions], hintId);
  control.addEventListener('change', () => setting.write(control.value));
  followGroup(setting, [control, reveal, ...actions], message, (v) => (control.value = v === null ? '' : String(v)));
  return el;
}
