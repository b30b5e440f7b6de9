// The main window: the start-up preparation while it runs, then the file
// list with its toolbar and summary, and the notices.
import { h } from '../dom.js';
import { invoke, isNotBuilt, listen } from '../ipc.js';
import { localise, onChange } from '../l10n.js';
import { ListModel } from '../list-model.js';
import * as notices from '../notices.js';
import { renderBootstrap } from './main-bootstrap.js';
import { formatBytes, formatPercent } from '../format.js';
import { dropRequest, isPasteKey } from './main-drops.js';
import { FileList } from './main-list.js';

const LIST_EVENT_GAP_MS = 100;
const ERROR_STATUSES = new Set(['VALIDATION_CRITICAL_ERROR', 'DEPS_VALIDATION_ERROR', 'DEPS_DOWNLOADING_ERROR']);

function failureText(error) {
  return String(error?.message ?? error);
}

// Runs a command of a control; a failure becomes a toast with the core's
// text. A command this build lacks leaves its control disabled, with the
// reason as its description.
const notBuilt = new Set();
async function run(key, cmd, args, control = null) {
  try {
    return await invoke(cmd, args);
  } catch (error) {
    if (isNotBuilt(error) && control) {
      notBuilt.add(control);
      control.disabled = true;
      control.title = failureText(error);
    }
    notices.showError(isNotBuilt(error) ? 'not-built' : key, failureText(error));
    return undefined;
  }
}

export async function render(root) {
  const model = new ListModel();
  const addButton = h('button', { class: 'primary', id: 'add-files', l10n: 'main-add-files' });
  const startButton = h('button', { id: 'start-processing', l10n: 'main-start' });
  const cancelAllButton = h('button', { id: 'cancel-all', l10n: 'main-cancel-all' });
  const settingsButton = h('button', { class: 'quiet', id: 'open-settings', l10n: 'main-open-settings' });
  const toolbar = h(
    'header',
    { class: 'toolbar main-toolbar' },
    addButton,
    startButton,
    cancelAllButton,
    h('span', { class: 'spacer' }),
    settingsButton,
  );
  const summary = h('p', { class: 'main-summary', id: 'main-summary', 'aria-live': 'polite' });
  const bootstrap = h('section', { class: 'main-bootstrap', 'aria-labelledby': 'bootstrap-heading' });
  const emptyAdd = h('button', { class: 'primary', l10n: 'main-add-files' });
  const empty = h(
    'div',
    { class: 'main-empty' },
    h('div', { class: 'main-drop-zone' }, h('h1', { l10n: 'main-empty-title' }), h('p', { l10n: 'main-empty-body' }), emptyAdd),
  );
  const list = new FileList({
    label: 'main-list',
    onCancel: (row) => run('cancel-file', 'feature_mf_cancel_single_file', { id: row.id, force: false }),
  });
  const content = h('main', { class: 'main-content' }, summary, list.element, empty);
  const page = h('div', { class: 'page main-page' }, toolbar, bootstrap, content);
  root.replaceChildren(page);

  let ready = false;
  let lastStatus = null;

  function showBootstrap(show) {
    bootstrap.hidden = !show;
    content.hidden = show;
    addButton.disabled = show || notBuilt.has(addButton);
    if (show) {
      startButton.disabled = true;
      cancelAllButton.disabled = true;
    } else updateControls();
  }

  // Writes the element's text only when it would change, so a live region
  // speaks only news.
  const written = new WeakMap();
  function localiseOnce(el, id, args) {
    const key = JSON.stringify([id, args]);
    if (written.get(el) === key) return;
    written.set(el, key);
    localise(el, id, args);
  }

  function updateSummary() {
    const s = model.summary;
    const args = {
      done: s.done,
      total: s.total,
      saved: formatBytes(Math.max(0, s.savedBytes)),
      percent: formatPercent(s.inputBytes > 0 ? (s.savedBytes / s.inputBytes) * 100 : 0),
    };
    // Savings are news only once something is done.
    const id = s.done > 0 ? 'main-summary-saved' : 'main-summary';
    localiseOnce(summary, s.failed > 0 ? `${id}-failed` : id, { ...args, failed: s.failed });
  }

  function updateControls() {
    const s = model.summary;
    const idleList = s.total === 0;
    empty.hidden = !idleList;
    list.element.hidden = idleList;
    summary.hidden = idleList;
    if (!ready && !bootstrap.hidden) return;
    startButton.disabled = idleList || notBuilt.has(startButton);
    cancelAllButton.disabled = idleList || notBuilt.has(cancelAllButton);
    localiseOnce(cancelAllButton, s.running > 0 ? 'main-cancel-all' : 'main-clear-list');
  }

  function applyFiles(payload) {
    let diff;
    try {
      diff = model.apply(payload);
    } catch (error) {
      notices.showError('file-list', failureText(error));
      return;
    }
    list.update(model.rows, diff);
    updateSummary();
    updateControls();
  }

  function applyStatus(status) {
    if (!status || typeof status !== 'object' || typeof status.type !== 'string') return;
    lastStatus = status;
    if (status.type === 'SUCCESS') {
      ready = true;
      showBootstrap(false);
      return;
    }
    if (ready && !ERROR_STATUSES.has(status.type)) return;
    ready = false;
    renderBootstrap(bootstrap, status, { retry: initialise, openTerminal });
    showBootstrap(true);
  }

  async function initialise() {
    try {
      const cached = await invoke('feature_bootstrap_initialise');
      if (cached === true && !ERROR_STATUSES.has(lastStatus?.type)) {
        ready = true;
        showBootstrap(false);
      }
    } catch (error) {
      renderBootstrap(bootstrap, { type: 'INITIALISE_FAILED', message: failureText(error) }, { retry: initialise, openTerminal });
      showBootstrap(true);
    }
  }

  async function openTerminal() {
    await run('open-terminal', 'feature_bootstrap_open_terminal');
  }

  async function addFiles() {
    const paths = await run('add-files', 'feature_dialog_open', { options: { multiple: true } }, addButton);
    if (!Array.isArray(paths) || paths.length === 0) return;
    await run('add-files', 'feature_mf_handle_files', {
      files: paths.map((p) => ({ absolutePath: String(p) })),
      source: { type: 'MAIN_WINDOW', alt_pressed: false },
      newFilesMode: 'JUST_ADD',
    });
  }

  addButton.addEventListener('click', addFiles);
  emptyAdd.addEventListener('click', addFiles);
  startButton.addEventListener('click', () => run('start', 'feature_mf_trigger_processing', {}, startButton));
  cancelAllButton.addEventListener('click', () =>
    run('cancel-all', 'feature_mf_cancel_all_files', { force: false }, cancelAllButton),
  );
  settingsButton.addEventListener('click', () =>
    run('open-settings', 'feature_settings_show_settings_window', { page: null }, settingsButton),
  );

  onChange(() => {
    written.delete(summary);
    updateSummary();
    list.relocalise();
  });

  listen('bootstrapper-statuses', applyStatus);
  // Every event carries the whole list, and reading a long one takes a
  // good part of a frame: the newest waiting event is read at most every
  // LIST_EVENT_GAP_MS, so scrolling stays smooth while files run.
  let latest = null;
  let queued = false;
  let lastRead = 0;
  listen('media-handler-files', (payload) => {
    latest = payload;
    if (queued) return;
    queued = true;
    const wait = Math.max(0, lastRead + LIST_EVENT_GAP_MS - performance.now());
    setTimeout(() => {
      requestAnimationFrame(() => {
        queued = false;
        lastRead = performance.now();
        const files = latest;
        latest = null;
        applyFiles(files);
      });
    }, wait);
  });

  // Drops arrive as the shell's drag events; the zone shows while a drag
  // is over the window.
  listen('drag-enter', () => root.classList.add('main-dragging'));
  listen('drag-leave', () => root.classList.remove('main-dragging'));
  listen('drag-drop', (payload) => {
    root.classList.remove('main-dragging');
    const request = dropRequest(payload);
    if (request) run('add-files', 'feature_mf_handle_files', request);
  });
  document.addEventListener('keydown', (event) => {
    if (!isPasteKey(event)) return;
    event.preventDefault();
    run('add-files', 'feature_mediaclipboard_handle_paste');
  });

  bootstrap.hidden = true;
  updateSummary();
  updateControls();
  const noticesStarted = notices.start(document.getElementById('notices'));
  await initialise();
  await run('file-list', 'feature_mf_force_request_media_files_state');
  await noticesStarted;
}
