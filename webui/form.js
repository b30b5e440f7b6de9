// Settings forms: a setting is read by its getter, written by its setter and
// refreshed by its change event. The model below is free of the DOM, so that
// node runs it against the headless program; the binders after it tie one
// setting to one control.
import { invoke, isNotBuilt, listen } from './ipc.js';
import { h } from './dom.js';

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

// options: [{ value, l10n }]
export function selectField(setting, labelId, options, hintId) {
  const control = h(
    'select',
    {},
    options.map((o) => h('option', { value: String(o.value), l10n: o.l10n })),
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

// A select whose choices are texts of the core's (names, not message ids).
// choices: [{ value, text }]
export function choiceField(setting, labelId, choices, hintId) {
  const control = h(
    'select',
    {},
    choices.map((c) => h('option', { value: String(c.value) }, String(c.text))),
  );
  const { row: el, message } = row(labelId, control, hintId);
  control.addEventListener('change', () => {
    const chosen = choices.find((c) => String(c.value) === control.value);
    setting.write(chosen ? chosen.value : control.value);
  });
  follow(setting, control, message, (v) => (control.value = String(v)));
  return el;
}
