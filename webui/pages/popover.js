// The popover under the tray item: the files handed in from outside the main
// window (dropped here, from the automation API, watched folders, the
// clipboard, deep links) with their status and what they saved; a drop zone
// while files are dragged anywhere on the screen; and a way to the main
// window. It is small: 234 × 126 points while empty, 234 × 156 with files.
import { h } from '../dom.js';
import { invoke, listen } from '../ipc.js';
import { localise, onChange } from '../l10n.js';
import { ListModel } from '../list-model.js';
import { formatBytes, formatPercent } from '../format.js';

// The sources whose files the popover shows, as the core counts them.
const POPOVER_SOURCES = new Set([
  'POPOVER_WINDOW',
  'EMBEDDED_WEB_SERVER',
  'MCP_SERVER',
  'WATCH_DIRECTORIES',
  'CLIPBOARD_MONITOR',
  'DEEPLINK_COMPRESS_FILES',
]);

// The files of the popover's sources, from the list event's JSON text.
export function popoverFiles(payload) {
  const value = typeof payload === 'string' ? JSON.parse(payload) : payload;
  const files = Array.isArray(value) ? value : value && typeof value === 'object' ? Object.values(value) : [];
  return files.filter((f) => f && typeof f === 'object' && POPOVER_SOURCES.has(f.fileSource?.type));
}

// The combined state's payload: a JSON string holding the state's text.
export function combinedState(payload) {
  try {
    const value = typeof payload === 'string' ? JSON.parse(payload) : payload;
    return value && typeof value === 'object' && typeof value.type === 'string' ? value : null;
  } catch {
    return null;
  }
}

function statusLine(row) {
  if (row.status === 'completed') {
    if (row.savedPercent !== null && row.inputSize !== null && row.outputSize !== null)
      return ['popover-file-saved', { saved: formatBytes(Math.max(0, row.inputSize - row.outputSize)), percent: formatPercent(row.savedPercent) }];
    return ['popover-file-done', {}];
  }
  if (row.status === 'error') return ['popover-file-failed', {}];
  if (row.status === 'processing') return row.percent !== null ? ['popover-file-progress', { percent: formatPercent(row.percent) }] : ['popover-file-processing', {}];
  if (row.status === 'pending') return ['popover-file-pending', {}];
  return ['popover-file-waiting', {}];
}

export async function render(root) {
  const model = new ListModel();
  const heading = h('p', { class: 'popover-heading', id: 'popover-heading', 'aria-live': 'polite' });
  const showMain = h('button', { class: 'quiet popover-show-main', id: 'popover-show-main', l10n: 'popover-show-main' });
  const header = h('header', { class: 'popover-header' }, heading, showMain);
  const list = h('ul', { class: 'popover-files', id: 'popover-files', 'aria-labelledby': 'popover-heading' });
  const empty = h('p', { class: 'popover-empty', id: 'popover-empty', l10n: 'popover-empty' });
  const dropZone = h('div', { class: 'popover-drop-zone', id: 'popover-drop-zone', hidden: true }, h('p', { l10n: 'popover-drop' }));
  const page = h('div', { class: 'page popover-page' }, header, list, empty, dropZone);
  root.replaceChildren(page);

  let state = null;
  let dragging = false;

  function updateHeading() {
    const s = state;
    if (s?.type === 'processing')
      localise(heading, 'popover-heading-processing', { done: s.filesCountCompleted ?? 0, total: s.filesCountTotal ?? 0 });
    else if (s?.type === 'completed' && s.filesCountFailed > 0)
      localise(heading, 'popover-heading-failed', { failed: s.filesCountFailed });
    else if (s?.type === 'completed') localise(heading, 'popover-heading-completed');
    else localise(heading, 'popover-heading');
  }

  function renderRows() {
    const rows = model.rows;
    list.replaceChildren(
      ...rows.map((row) => {
        const [id, args] = statusLine(row);
        return h(
          'li',
          { class: `popover-file status-${row.status}`, 'data-id': row.id, title: row.path },
          h('span', { class: 'popover-file-name' }, row.name),
          h('span', { class: 'popover-file-status', l10n: [id, args] }),
        );
      }),
    );
    const none = rows.length === 0;
    list.hidden = none || dragging;
    empty.hidden = !none || dragging;
    dropZone.hidden = !dragging;
  }

  listen('media-handler-files', (payload) => {
    try {
      model.apply(popoverFiles(payload));
    } catch {
      return;
    }
    renderRows();
  });
  listen('media-handler-combined-state-popover', (payload) => {
    state = combinedState(payload);
    updateHeading();
  });
  listen('global-dragndrop-state', (payload) => {
    dragging = payload?.type === 'ACTIVE';
    renderRows();
  });
  showMain.addEventListener('click', async () => {
    try {
      await invoke('window|show', { label: 'main' });
      await invoke('window|set_focus', { label: 'main' });
      await invoke('feature_popover_hide_window');
    } catch {
      // The tray's menu still leads there.
    }
  });
  onChange(() => {
    updateHeading();
    renderRows();
  });

  updateHeading();
  renderRows();
  try {
    await invoke('feature_mf_force_request_media_files_state');
  } catch {
    // The next change of the list brings it.
  }
}
