// The debug-traces window: with ?job_id=… the traces of that job, followed
// while it runs; without one, the jobs that have traces, each opening its own.
import { h } from '../dom.js';
import { invoke, isNotBuilt, listen } from '../ipc.js';
import { baseName } from '../format.js';
import { currentLocale, onChange, t } from '../l10n.js';
import {
  endOf,
  endTypes,
  formatDateTime,
  formatTime,
  levelFilters,
  summaryOf,
  typeFilters,
} from './trace-events.js';

// The slow look for new traces in case an event was missed.
const pollMillis = 4000;
// Rounds of fetching one burst of events may cause before the page waits for
// the next one.
const maxRounds = 20;

export async function render(root, query) {
  const jobId = query.get('job_id');
  if (jobId) await renderJob(root, jobId);
  else await renderJobList(root);
}

// ---------------------------------------------------------------- export

// An export button with the line that says how it went.
function exportControl(scope, jobId, labelId) {
  const status = h('span', { class: 'traces-export-status muted', role: 'status' });
  const button = h('button', { type: 'button', l10n: labelId });
  button.addEventListener('click', async () => {
    button.disabled = true;
    status.className = 'traces-export-status muted';
    status.textContent = '';
    try {
      const saved = await invoke('feature_ext_export_debug_traces', jobId ? { scope, jobId } : { scope });
      if (saved === true) status.textContent = t('traces-export-saved');
      button.disabled = false;
    } catch (error) {
      if (isNotBuilt(error)) {
        status.textContent = t('traces-export-not-built');
        return;
      }
      status.className = 'traces-export-status traces-error';
      status.textContent = String(error?.message ?? error);
      button.disabled = false;
    }
  });
  return [button, status];
}

// ---------------------------------------------------------------- the jobs

async function renderJobList(root) {
  const list = h('div', { class: 'traces-body' });
  root.replaceChildren(
    h(
      'main',
      { class: 'page traces' },
      h(
        'header',
        { class: 'toolbar' },
        h('h1', { id: 'traces-jobs-title', l10n: 'traces-jobs-title' }),
        h('span', { class: 'spacer' }),
        exportControl('all_files', null, 'traces-export-all'),
      ),
      list,
    ),
  );
  let items;
  try {
    const answer = await invoke('feature_ext_get_debug_traces_job_ids');
    items = Array.isArray(answer?.items) ? answer.items : [];
  } catch (error) {
    list.replaceChildren(failure(error, 'traces-jobs-not-built'));
    return;
  }
  if (items.length === 0) {
    list.replaceChildren(
      h(
        'div',
        { class: 'traces-empty' },
        h('p', { l10n: 'traces-jobs-empty' }),
        h('p', { class: 'muted', l10n: 'traces-jobs-empty-hint' }),
      ),
    );
    return;
  }
  const times = [];
  const entries = items.map((item) => {
    const time = h('time', { class: 'muted', datetime: String(item.min_timestamp ?? '') });
    times.push([time, item.min_timestamp]);
    return h(
      'li',
      {},
      h(
        'a',
        { class: 'traces-job', href: `/debug-traces?job_id=${encodeURIComponent(String(item.job_id ?? ''))}` },
        h('span', { class: 'traces-job-name' }, baseName(item.input_file_path)),
        h('span', { class: 'traces-job-path muted' }, String(item.input_file_path ?? '')),
        time,
      ),
    );
  });
  const showTimes = () => {
    for (const [el, value] of times) el.textContent = formatDateTime(value, currentLocale());
  };
  showTimes();
  onChange(showTimes);
  list.replaceChildren(h('ul', { class: 'traces-jobs', 'aria-labelledby': 'traces-jobs-title' }, entries));
}

// The core's text, or a plain notice when the command is not in this build.
function failure(error, notBuiltId) {
  if (isNotBuilt(error)) return h('p', { class: 'notice-inline', l10n: notBuiltId });
  return h('p', { class: 'notice-inline traces-error', role: 'alert' }, String(error?.message ?? error));
}

// ---------------------------------------------------------------- one job

function checkbox(name, value, labelId, onToggle) {
  const input = h('input', { type: 'checkbox', name, value });
  input.addEventListener('change', onToggle);
  return [input, h('label', { class: 'traces-chip' }, input, h('span', { l10n: labelId }))];
}

async function renderJob(root, jobId) {
  const view = {
    jobId,
    rows: [],
    after: null, // {timestamp, id} of the last trace received
    generation: 0,
    end: null, // 'succeeded' | 'failed' | 'cancelled'
    endMessage: '',
    stopped: false, // a command that is not built: nothing more to fetch
  };

  const heading = h('h1', { class: 'traces-title', l10n: 'traces-job-title' });
  const path = h('p', { class: 'traces-path muted' });
  const state = h('span', { class: 'traces-state', role: 'status' });
  const count = h('span', { class: 'traces-count muted' });
  const problem = h('div', { class: 'traces-problem' });
  const list = h('ol', { class: 'traces-list', 'aria-labelledby': 'traces-list-heading' });
  const empty = h('div', { class: 'traces-empty' });
  const scroller = h(
    'div',
    { class: 'traces-body' },
    h('h2', { id: 'traces-list-heading', class: 'visually-hidden', l10n: 'traces-list-heading' }),
    empty,
    list,
  );

  const types = typeFilters.map(([value, labelId]) => checkbox('type', value, labelId, filtersChanged));
  const levels = levelFilters.map((value) => checkbox('level', value, `traces-level-${value}`, filtersChanged));
  const clear = h('button', { type: 'button', class: 'quiet', l10n: 'traces-filters-clear', disabled: true });
  clear.addEventListener('click', () => {
    for (const [input] of [...types, ...levels]) input.checked = false;
    filtersChanged();
  });

  root.replaceChildren(
    h(
      'main',
      { class: 'page traces' },
      h(
        'header',
        { class: 'toolbar' },
        h('a', { class: 'traces-back', href: '/debug-traces', l10n: 'traces-back' }),
        h('div', { class: 'traces-heading' }, heading, path),
        h('span', { class: 'spacer' }),
        state,
        exportControl('current_file', jobId, 'traces-export-job'),
      ),
      h(
        'div',
        { class: 'traces-filters' },
        h('fieldset', {}, h('legend', { l10n: 'traces-filter-types' }), types.map(([, label]) => label)),
        h('fieldset', {}, h('legend', { l10n: 'traces-filter-levels' }), levels.map(([, label]) => label)),
        h('div', { class: 'traces-filters-end' }, count, clear),
      ),
      problem,
      scroller,
    ),
  );

  const checked = (group) => group.filter(([input]) => input.checked).map(([input]) => input.value);
  const filtered = () => checked(types).length > 0 || checked(levels).length > 0;

  function showState() {
    const id = view.end ? `traces-state-${view.end}` : view.rows.length ? 'traces-state-running' : 'traces-state-waiting';
    state.className = `traces-state traces-state-${view.end ?? 'running'}`;
    state.textContent = t(id);
    state.title = view.endMessage;
    count.textContent = t('traces-count', { count: new Intl.NumberFormat(currentLocale()).format(view.rows.length) });
    clear.disabled = !filtered();
    if (view.rows.length > 0) {
      empty.replaceChildren();
      return;
    }
    let message = 'traces-empty-waiting';
    if (filtered()) message = 'traces-empty-filtered';
    else if (view.end) message = 'traces-empty-none';
    empty.replaceChildren(h('p', { l10n: message }));
  }

  function showRows(items) {
    // The job is named by its file once a trace says which one it is.
    if (!path.textContent && items[0]?.input_file_path) {
      heading.textContent = baseName(items[0].input_file_path);
      delete heading.dataset.l10nId;
      path.textContent = String(items[0].input_file_path);
    }
    const atEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48;
    const fragment = document.createDocumentFragment();
    for (const item of items) fragment.append(row(item));
    list.append(fragment);
    if (atEnd && view.rows.length > items.length) scroller.scrollTop = scroller.scrollHeight;
  }

  function noteEnd(event) {
    const end = endOf(event);
    if (!end || view.end === 'succeeded' || view.end === 'failed') return;
    view.end = end;
    view.endMessage = typeof event.error_message === 'string' ? event.error_message : '';
  }

  // One fetch of what is new after the last trace received.
  async function fetchOnce() {
    const generation = view.generation;
    const args = { jobId };
    const typeList = checked(types);
    const levelList = checked(levels);
    if (typeList.length) args.type = typeList;
    if (levelList.length) args.level = levelList;
    if (view.after) {
      args.afterTimestamp = view.after.timestamp;
      args.afterId = view.after.id;
    }
    const answer = await invoke('feature_ext_get_debug_traces', args);
    if (generation !== view.generation) return;
    const items = (Array.isArray(answer?.items) ? answer.items : []).filter((item) => item && typeof item === 'object');
    if (items.length) {
      const last = items[items.length - 1];
      view.after = { timestamp: String(last.timestamp), id: String(last.id) };
      view.rows.push(...items);
      for (const item of items) noteEnd(item.event);
      showRows(items);
    }
    // With filters the end may be filtered out: ask for it alone.
    if (!view.end && (typeList.length || levelList.length)) {
      const ends = await invoke('feature_ext_get_debug_traces', { jobId, type: endTypes });
      if (generation !== view.generation) return;
      for (const item of ends?.items ?? []) noteEnd(item?.event);
    }
  }

  let running = null;
  let again = false;
  // Fetches until nothing asked for more meanwhile; one fetch at a time.
  function refresh() {
    if (view.stopped) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      for (let round = 0; round < maxRounds; round++) {
        again = false;
        try {
          await fetchOnce();
          problem.replaceChildren();
        } catch (error) {
          if (isNotBuilt(error)) view.stopped = true;
          problem.replaceChildren(failure(error, 'traces-not-built'));
          break;
        }
        if (!again) break;
      }
      showState();
      if (view.end || view.stopped) stopPolling();
    })().finally(() => {
      running = null;
    });
    return running;
  }

  function filtersChanged() {
    view.generation += 1;
    view.rows = [];
    view.after = null;
    list.replaceChildren();
    showState();
    refresh();
  }

  listen('ext-debug-traces', (payload) => {
    if (payload && payload.job_id === jobId) refresh();
  });
  let timer = setInterval(refresh, pollMillis);
  function stopPolling() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  onChange(() => {
    showState();
    for (const el of list.querySelectorAll('time[datetime]')) el.textContent = formatTime(el.dateTime, currentLocale());
  });

  showState();
  await refresh();
}

// One trace: time, type and summary; the event itself when opened.
function row(item) {
  const event = item.event && typeof item.event === 'object' ? item.event : {};
  const type = String(event.type ?? '');
  const details = h(
    'details',
    { class: 'trace-details' },
    h(
      'summary',
      {},
      h('time', { class: 'trace-time', datetime: String(item.timestamp ?? '') }, formatTime(item.timestamp, currentLocale())),
      h('span', { class: 'trace-type' }, type),
      h('span', { class: 'trace-summary' }, summaryOf(event)),
    ),
  );
  // The JSON is written out when first opened: a job can have thousands of rows.
  details.addEventListener('toggle', () => {
    if (!details.open || details.querySelector('pre')) return;
    details.append(h('pre', { class: 'trace-json' }, JSON.stringify(item, null, 2)));
  });
  const end = endOf(event);
  return h(
    'li',
    { class: end ? `trace trace-end trace-${end}` : 'trace', 'data-id': String(item.id ?? ''), 'data-type': type },
    details,
  );
}
