// The file list's view: a virtual list of fixed-height rows. Only the rows
// near the view exist in the DOM; two spacers keep the scroll height of the
// whole list. A row is written only when its data changed (the model keeps
// an unchanged row's object), so one file's change costs one row.
import { h } from '../dom.js';
import { localise } from '../l10n.js';
import { thumbnailUrl } from './file-proxy.js';
import { formatBytes, formatPercent } from '../format.js';

const OVERSCAN = 6;
const ACTIVE = new Set(['pending', 'processing']);

let sequence = 0;

function folderOf(path) {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : path;
}

// The spacers' heights live in a rule of our own style sheet: the page's
// policy allows no style attributes.
function spacerRule() {
  for (const sheet of document.styleSheets) {
    if (!String(sheet.href ?? '').endsWith('/app.css')) continue;
    const index = sheet.insertRule('.file-list.file-list-sized {}', sheet.cssRules.length);
    return sheet.cssRules[index].style;
  }
  return null;
}

function counters() {
  const q = globalThis.__quenlo ?? {};
  if (typeof q.rowWrites !== 'number') q.rowWrites = 0;
  return q;
}

export class FileList {
  constructor({ label, onCancel }) {
    this.onCancel = onCancel;
    this.rows = [];
    this.entries = new Map(); // id -> { el, row, parts }
    this.thumbs = new Map(); // id -> { path, url }
    this.rowHeight = 0;
    this.frame = 0;
    this.rule = spacerRule();
    const headingId = `file-list-heading-${++sequence}`;
    this.before = h('div', { class: 'file-list-before', 'aria-hidden': 'true' });
    this.after = h('div', { class: 'file-list-after', 'aria-hidden': 'true' });
    this.body = h('div', { class: 'file-rows', role: 'list', 'aria-labelledby': headingId });
    this.element = h(
      'div',
      { class: 'file-list file-list-sized', tabindex: '0', 'aria-labelledby': headingId },
      h('h1', { class: 'visually-hidden', id: headingId, l10n: label }),
      this.before,
      this.body,
      this.after,
    );
    this.element.addEventListener('scroll', () => this.schedule(), { passive: true });
    if (globalThis.ResizeObserver) {
      new ResizeObserver(() => {
        this.rowHeight = 0;
        this.schedule();
      }).observe(this.element);
    }
    counters();
  }

  update(rows, diff) {
    this.rows = rows;
    for (const id of diff?.removed ?? []) this.thumbs.delete(id);
    this.schedule();
  }

  // Every row on screen again, in the new language.
  relocalise() {
    for (const entry of this.entries.values()) entry.row = null;
    this.schedule();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  measure() {
    const first = this.body.firstElementChild;
    if (first) this.rowHeight = first.getBoundingClientRect().height;
    if (!this.rowHeight) this.rowHeight = 4.5 * parseFloat(getComputedStyle(document.documentElement).fontSize || '16');
  }

  draw() {
    const view = this.element;
    if (view.hidden || view.clientHeight === 0) return;
    if (!this.rowHeight) this.measure();
    const total = this.rows.length;
    const height = this.rowHeight;
    const first = Math.max(0, Math.floor(view.scrollTop / height) - OVERSCAN);
    const last = Math.min(total, Math.ceil((view.scrollTop + view.clientHeight) / height) + OVERSCAN);
    const wanted = new Set();
    for (let i = first; i < last; i++) wanted.add(this.rows[i].id);
    for (const [id, entry] of this.entries) {
      if (!wanted.has(id)) {
        entry.el.remove();
        this.entries.delete(id);
      }
    }
    let cursor = this.body.firstElementChild;
    for (let i = first; i < last; i++) {
      const row = this.rows[i];
      let entry = this.entries.get(row.id);
      if (!entry) {
        entry = this.create(row);
        this.entries.set(row.id, entry);
      }
      if (entry.row !== row) this.write(entry, row);
      this.place(entry.el, i, total);
      if (entry.el !== cursor) this.body.insertBefore(entry.el, cursor);
      else cursor = cursor.nextElementSibling;
    }
    if (this.rule) {
      this.rule.setProperty('--file-list-before', `${first * height}px`);
      this.rule.setProperty('--file-list-after', `${(total - last) * height}px`);
    }
    const measured = this.body.firstElementChild?.getBoundingClientRect().height;
    if (measured && Math.abs(measured - height) > 0.5) {
      this.rowHeight = measured;
      this.schedule();
    }
  }

  // Position in the list, for assistive technology; not the row's data.
  place(el, index, total) {
    const pos = String(index + 1);
    const size = String(total);
    if (el.getAttribute('aria-posinset') !== pos) el.setAttribute('aria-posinset', pos);
    if (el.getAttribute('aria-setsize') !== size) el.setAttribute('aria-setsize', size);
  }

  create(row) {
    const n = ++sequence;
    const parts = {
      nameId: `file-name-${n}`,
      statusId: `file-status-${n}`,
      cancelId: `file-cancel-${n}`,
      thumb: h('div', { class: 'file-thumb' }),
      thumbPath: null,
      main: h('div', { class: 'file-main' }),
      type: h('span', { class: 'file-type' }),
      status: h('div', { class: 'file-status' }),
      sizes: h('div', { class: 'file-sizes' }),
      cancel: null,
    };
    const entry = { el: null, row: null, parts };
    parts.cancel = h('button', {
      class: 'quiet file-cancel',
      id: parts.cancelId,
      'aria-labelledby': `${parts.cancelId} ${parts.nameId}`,
      onclick: () => entry.row && this.onCancel(entry.row),
    });
    entry.el = h(
      'div',
      { class: 'file-row', role: 'listitem', 'data-id': row.id },
      parts.thumb,
      parts.main,
      parts.type,
      parts.status,
      parts.sizes,
      parts.cancel,
    );
    return entry;
  }

  write(entry, row) {
    const { el, parts } = entry;
    entry.row = row;
    counters().rowWrites++;
    el.dataset.status = row.status;
    el.className = `file-row status-${row.status}`;
    if (parts.thumbPath !== row.thumbnailPath) {
      parts.thumbPath = row.thumbnailPath;
      this.writeThumb(parts.thumb, row);
    }
    // The name is beside it: the folder is what tells two files apart.
    let detail = h('span', { class: 'file-detail muted', title: row.path }, folderOf(row.path));
    if (row.error) detail = h('span', { class: 'file-detail file-error', title: row.error }, row.error);
    else if (row.warning) detail = h('span', { class: 'file-detail file-warning', title: row.warning }, row.warning);
    parts.main.replaceChildren(
      h(
        'span',
        { class: 'file-name-line' },
        h('span', { class: 'file-name', id: parts.nameId, title: row.name }, row.name),
        row.custom ? h('span', { class: 'file-custom', l10n: 'file-custom' }) : null,
      ),
      detail,
    );
    localise(parts.type, `file-type-${row.mediaType || 'unknown'}`);
    const text = h('span', { class: 'file-status-text', id: parts.statusId });
    if (row.status === 'processing' && row.percent !== null)
      localise(text, 'file-status-processing-percent', { percent: formatPercent(row.percent) });
    else localise(text, `file-status-${row.status}`);
    const bar = ACTIVE.has(row.status)
      ? h('progress', { max: '100', 'aria-labelledby': parts.statusId, value: row.percent ?? null })
      : null;
    parts.status.replaceChildren(...(bar ? [text, bar] : [text]));
    if (row.outputSize !== null && row.inputSize !== null) {
      const saved = row.savedPercent ?? 0;
      parts.sizes.replaceChildren(
        h('span', { class: 'file-size-in' }, formatBytes(row.inputSize)),
        h('span', { class: 'file-size-arrow', 'aria-hidden': 'true' }, '→'),
        h('span', { class: 'file-size-out' }, formatBytes(row.outputSize)),
        h('span', {
          class: saved >= 0 ? 'file-saving' : 'file-saving file-larger',
          l10n: [saved >= 0 ? 'file-saving' : 'file-larger', { percent: formatPercent(Math.abs(saved)) }],
        }),
      );
    } else {
      parts.sizes.replaceChildren(
        row.inputSize !== null ? h('span', { class: 'file-size-in' }, formatBytes(row.inputSize)) : '',
      );
    }
    localise(parts.cancel, ACTIVE.has(row.status) ? 'file-cancel' : 'file-remove');
  }

  writeThumb(cell, row) {
    if (!row.hasThumbnail) {
      cell.replaceChildren(h('span', { class: `file-thumb-none media-${row.mediaType}`, 'aria-hidden': 'true' }));
      return;
    }
    const img = h('img', { class: 'file-thumb-img', alt: '', decoding: 'async' });
    img.addEventListener('error', () => img.classList.add('broken'));
    cell.replaceChildren(img);
    const known = this.thumbs.get(row.id);
    if (known && known.path === row.thumbnailPath) {
      img.src = known.url;
      return;
    }
    thumbnailUrl(row.id).then(
      (url) => {
        this.thumbs.set(row.id, { path: row.thumbnailPath, url });
        if (img.isConnected || cell.contains(img)) img.src = url;
      },
      () => img.classList.add('broken'),
    );
  }
}
