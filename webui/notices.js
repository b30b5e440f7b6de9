// The toasts in #notices: the core's queue of notices that stay until the
// user dismisses them (each dismissal acknowledged), the core's one-shot
// error reports, and the page's own failures.
import { h } from './dom.js';
import { invoke, listen } from './ipc.js';
import { t } from './l10n.js';

const MAX_ONE_SHOT = 5;
const MAX_PATHS = 20;

let area = null;
// Queued notices on screen, by their id.
const queued = new Map();
let reading = null;
let readAgain = false;

// The message of `key`, or the general one when we have no text for it.
function titleId(key) {
  const id = `notice-toast-${key}`;
  return typeof key === 'string' && /^[a-zA-Z][\w-]*$/.test(key) && t(id) !== id ? id : 'notice-toast-generic';
}

function failureText(error) {
  return String(error?.message ?? error);
}

function toast(kind, title, body, actions) {
  return h(
    'div',
    { class: `toast toast-${kind}` },
    h('div', { class: 'toast-body' }, title, body),
    h('div', { class: 'toast-actions' }, actions),
  );
}

function details(text) {
  // Long texts (a cause chain, a stack) scroll inside the toast.
  return text ? h('pre', { class: 'toast-details', tabindex: '0' }, text) : null;
}

function dismissButton(onclick) {
  return h('button', { class: 'quiet toast-dismiss', l10n: 'notice-dismiss', onclick });
}

function add(el) {
  area?.append(el);
}

// A toast that goes when dismissed and is known to nobody else.
export function showError(key, text) {
  if (!area) return null;
  const oneShot = area.querySelectorAll('.toast[data-one-shot]');
  for (let i = 0; i <= oneShot.length - MAX_ONE_SHOT; i++) oneShot[i].remove();
  const el = toast('error', h('p', { class: 'toast-title', l10n: titleId(key) }), details(text), [
    dismissButton(() => el.remove()),
  ]);
  el.dataset.oneShot = '';
  if (typeof key === 'string') el.dataset.key = key;
  add(el);
  return el;
}

function inlineError(el) {
  let line = el.querySelector('.toast-error-line');
  if (!line) {
    line = h('p', { class: 'toast-error-line', role: 'alert' });
    el.querySelector('.toast-body').append(line);
  }
  return line;
}

async function acknowledge(id, el) {
  try {
    await invoke('feature_frontend_events_acknowledge_event', { id });
    el.remove();
    queued.delete(id);
  } catch (error) {
    inlineError(el).textContent = failureText(error);
  }
}

function variablePrompt(notice) {
  const inputId = `notice-input-${notice.id}`;
  const input = h('input', { id: inputId, type: 'text', autocomplete: 'off', spellcheck: 'false', required: true });
  const args = { extension: String(notice.extension_name ?? ''), variable: String(notice.variable_name ?? '') };
  let el = null;
  const save = h('button', { class: 'primary', type: 'submit', l10n: 'notice-variable-save' });
  const form = h(
    'form',
    {
      class: 'toast-form',
      onsubmit: async (event) => {
        event.preventDefault();
        save.disabled = true;
        try {
          await invoke('feature_ext_upsert_extension_variable_value', {
            extensionName: args.extension,
            variableName: args.variable,
            value: { type: 'string', value: input.value },
          });
          await invoke('feature_frontend_events_acknowledge_event', { id: notice.id });
          el.remove();
          queued.delete(notice.id);
          // The failed files run again with the value in place.
          await invoke('feature_mf_trigger_processing');
        } catch (error) {
          inlineError(el).textContent = failureText(error);
          save.disabled = false;
        }
      },
    },
    h('label', { for: inputId, l10n: ['notice-variable-label', args] }),
    input,
    h('div', { class: 'toast-actions' }, save, dismissButton(() => acknowledge(notice.id, el))),
  );
  el = h(
    'div',
    { class: 'toast toast-warn' },
    h('div', { class: 'toast-body' }, h('p', { class: 'toast-title', l10n: ['notice-variable-title', args] }), form),
  );
  return el;
}

function diskAccess(notice) {
  const paths = Array.isArray(notice.file_paths) ? notice.file_paths.map(String) : [];
  const shown = paths.slice(0, MAX_PATHS);
  const list = h('ul', { class: 'toast-paths' }, shown.map((p) => h('li', {}, p)));
  if (paths.length > shown.length) {
    list.append(h('li', { class: 'muted', l10n: ['notice-disk-access-more', { n: paths.length - shown.length }] }));
  }
  let el = null;
  el = toast(
    'warn',
    h('p', { class: 'toast-title', l10n: 'notice-disk-access-title' }),
    [h('p', { l10n: 'notice-disk-access-body' }), list],
    [dismissButton(() => acknowledge(notice.id, el))],
  );
  return el;
}

function queuedToast(notice) {
  if (notice.type === 'MISSING_EXTENSION_VARIABLE') return variablePrompt(notice);
  if (notice.type === 'FULL_DISK_ACCESS_REQUIRED') return diskAccess(notice);
  let el = null;
  el = toast('error', h('p', { class: 'toast-title', l10n: titleId(notice.key) }), details(String(notice.details ?? '')), [
    dismissButton(() => acknowledge(notice.id, el)),
  ]);
  if (typeof notice.key === 'string') el.dataset.key = notice.key;
  return el;
}

// Shows what the queue holds now: new notices appear, acknowledged ones go,
// the ones on screen stay as they are (a half-typed value is kept).
async function readQueue() {
  const answer = await invoke('feature_frontend_events_get_pending_ack_required_events');
  const items = Array.isArray(answer?.items) ? answer.items : [];
  const ids = new Set();
  for (const notice of items) {
    if (!notice || typeof notice.id !== 'string' || ids.has(notice.id)) continue;
    ids.add(notice.id);
    if (queued.has(notice.id)) continue;
    const el = queuedToast(notice);
    el.dataset.noticeId = notice.id;
    queued.set(notice.id, el);
    add(el);
  }
  for (const [id, el] of queued) {
    if (!ids.has(id)) {
      el.remove();
      queued.delete(id);
    }
  }
}

// One read at a time; a change seen meanwhile reads once more afterwards.
function refresh() {
  if (reading) {
    readAgain = true;
    return reading;
  }
  reading = (async () => {
    try {
      do {
        readAgain = false;
        await readQueue();
      } while (readAgain);
    } catch (error) {
      showError('notices-read', failureText(error));
    } finally {
      reading = null;
    }
  })();
  return reading;
}

export function start(container) {
  area = container;
  listen('frontend-ack-required-events-changed', () => refresh());
  listen('quenlo-core-errors', (report) => {
    if (report && typeof report === 'object') showError(report.key, String(report.details ?? ''));
  });
  return refresh();
}
