// The jobs history: finished jobs newest first, a page at a time, optionally
// of one extension. The filter starts from the window's query
// (extension_name=…, which the history's opener sends) and is kept in the
// address, so that the opener sees which filter the page shows.
import { invoke } from '../../ipc.js';
import { h } from '../../dom.js';
import { currentLocale, onChange } from '../../l10n.js';
import { baseName, formatBytes } from '../../format.js';

export const pageSize = 25;

// The calls of one page of rows; `extension` '' means every extension.
export function historyCall(offset, extension) {
  return [
    'feature_ext_get_jobs_history',
    { offset, limit: pageSize, extensionName: extension === '' ? null : extension },
  ];
}

// The filter's choices: every name the history knows, and the one asked for
// even when no job of it is recorded (yet).
export function filterNames(known, asked) {
  const names = [...new Set(Array.isArray(known) ? known.filter((n) => typeof n === 'string') : [])];
  if (asked && !names.includes(asked)) names.unshift(asked);
  return names;
}

// "1–25 of 30" as numbers; null for an empty page.
export function pageRange(offset, count, total) {
  if (count === 0) return null;
  return { from: offset + 1, to: offset + count, total };
}


export async function render(container, query) {
  const state = { offset: 0, extension: query.get('extension_name') ?? '', names: [], page: null, error: null };

  const filter = h('select', { id: 'jobs-history-filter' });
  const filterRow = h(
    'div',
    { class: 'field' },
    h('label', { for: filter.id, class: 'field-label', l10n: 'jobs-history-filter' }),
    filter,
  );
  const refresh = h('button', { type: 'button', l10n: 'jobs-history-refresh' });
  const status = h('p', { class: 'jobs-history-status', role: 'status' });
  const list = h('div', { class: 'jobs-history-list' });
  const previous = h('button', { type: 'button', l10n: 'jobs-history-previous' });
  const next = h('button', { type: 'button', l10n: 'jobs-history-next' });
  const range = h('span', { class: 'muted' });
  const pager = h('div', { class: 'jobs-history-pager', hidden: true }, previous, range, next);

  container.replaceChildren(
    h('section', { class: 'form-section jobs-history-filter' }, filterRow, h('div', { class: 'form-actions' }, refresh)),
    status,
    list,
    pager,
  );

  function paintFilter() {
    const options = [h('option', { value: '', l10n: 'jobs-history-filter-all' })];
    for (const name of filterNames(state.names, state.extension)) options.push(h('option', { value: name }, name));
    filter.replaceChildren(...options);
    filter.value = state.extension;
  }

  function paintRows() {
    const locale = currentLocale();
    status.textContent = state.error ?? '';
    status.classList.toggle('field-error', Boolean(state.error));
    const items = state.page?.items ?? [];
    const total = Number(state.page?.total_count ?? 0);
    if (!state.error && items.length === 0) {
      list.replaceChildren(
        h('p', { class: 'page-empty-note muted', l10n: state.extension ? 'jobs-history-empty-filtered' : 'jobs-history-empty' }),
      );
    } else {
      list.replaceChildren(
        h(
          'table',
          { class: 'jobs-history-table' },
          h(
            'thead',
            {},
            h(
              'tr',
              {},
              ['started', 'file', 'extension', 'sizes', 'status'].map((c) =>
                h('th', { scope: 'col', l10n: `jobs-history-column-${c}` }),
              ),
              // The buttons' column is named for screen readers only.
              h('th', { scope: 'col' }, h('span', { class: 'visually-hidden', l10n: 'jobs-history-column-traces' })),
            ),
          ),
          h('tbody', {}, items.map((job, i) => row(job, i, locale))),
        ),
      );
    }
    const shown = pageRange(state.offset, items.length, total);
    range.replaceChildren(shown ? h('span', { l10n: ['jobs-history-range', shown] }) : '');
    previous.disabled = state.offset === 0;
    next.disabled = state.offset + items.length >= total;
    pager.hidden = total <= pageSize && state.offset === 0;
  }

  function row(job, index, locale) {
    const fileId = `jobs-history-file-${index}`;
    // Each size stays on one line; the pair may break at the arrow.
    const size = (n) => h('span', { class: 'jobs-history-size' }, formatBytes(n, locale));
    const hasOutput = job.output_file_size_bytes !== null && job.output_file_size_bytes !== undefined;
    const ok = job.status === 'success';
    const traces = h('button', {
      type: 'button',
      class: 'quiet',
      'aria-describedby': fileId,
      'data-job-id': String(job.id ?? ''),
      l10n: 'jobs-history-open-traces',
    });
    traces.addEventListener('click', () => openTraces(job.id, traces));
    return h(
      'tr',
      {},
      // To the minute; the full time (UTC, milliseconds) on hover.
      h('td', { class: 'jobs-history-time', title: String(job.time_started ?? '') }, String(job.time_started ?? '').slice(0, 16)),
      h(
        'td',
        { class: 'jobs-history-file' },
        h('span', { id: fileId, title: String(job.input_file_path ?? '') }, baseName(job.input_file_path)),
        job.error_details ? h('p', { class: 'field-error' }, String(job.error_details)) : null,
      ),
      h('td', { class: 'jobs-history-extension' }, String(job.extension_name ?? '')),
      h(
        'td',
        { class: 'jobs-history-sizes' },
        size(job.input_file_size_bytes),
        hasOutput ? [' → ', size(job.output_file_size_bytes)] : null,
      ),
      h(
        'td',
        {},
        h('span', { class: ok ? 'job-status job-status-ok' : 'job-status job-status-bad', l10n: ok ? 'jobs-history-status-success' : 'jobs-history-status-error' }),
      ),
      h('td', {}, traces),
    );
  }

  async function openTraces(jobId, button) {
    try {
      await invoke('feature_ext_show_debug_traces_window', { jobId: String(jobId) });
    } catch (error) {
      button.after(h('p', { class: 'field-error', role: 'status' }, String(error?.message ?? error)));
    }
  }

  async function loadNames() {
    try {
      const answer = await invoke('feature_ext_get_jobs_history_extension_names');
      state.names = answer?.items ?? [];
    } catch {
      // The filter still offers "all" and the asked-for name.
      state.names = [];
    }
    paintFilter();
  }

  // Only the answer to the latest request is shown.
  let asked = 0;
  async function loadPage() {
    const number = ++asked;
    const [cmd, args] = historyCall(state.offset, state.extension);
    let page = null;
    let error = null;
    try {
      page = await invoke(cmd, args);
    } catch (e) {
      error = String(e?.message ?? e);
    }
    if (number !== asked) return;
    state.page = page;
    state.error = error;
    paintRows();
  }

  function keepInAddress() {
    const url = new URL(location.href);
    url.search = '';
    if (state.extension) url.searchParams.set('extension_name', state.extension);
    history.replaceState(null, '', url);
  }

  filter.addEventListener('change', () => {
    state.extension = filter.value;
    state.offset = 0;
    keepInAddress();
    loadPage();
  });
  refresh.addEventListener('click', () => Promise.all([loadNames(), loadPage()]));
  previous.addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - pageSize);
    loadPage();
  });
  next.addEventListener('click', () => {
    state.offset += pageSize;
    loadPage();
  });
  // Dates and sizes are formatted for the locale.
  onChange(() => state.page && paintRows());

  paintFilter();
  await Promise.all([loadNames(), loadPage()]);
}
