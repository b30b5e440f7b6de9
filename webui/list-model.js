// The main window's file list as data: the rows the core's list event
// describes, which of them changed since the last event, and the summary
// line's figures. No DOM here, so node runs it against the real program.
import { baseName } from './format.js';

const STATUSES = new Set(['idle', 'pending', 'processing', 'completed', 'error']);

// The list event carries the list's JSON text: an object of the files by
// their ids (an array is taken too). Anything else is refused.
export function parseFiles(payload) {
  const value = typeof payload === 'string' ? JSON.parse(payload) : payload;
  if (Array.isArray(value)) return value;
  if (value && typeof value === 'object') return Object.values(value);
  throw new Error('the file list is neither a list nor an object of files');
}

const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function text(value) {
  return typeof value === 'string' ? value : '';
}

function size(value) {
  return Number.isFinite(value) && value >= 0 ? value : null;
}


function outputTotal(outputs) {
  if (!Array.isArray(outputs)) return null;
  let total = 0;
  for (const out of outputs) total += size(out?.size) ?? 0;
  return total;
}

function wholePercent(value) {
  return Number.isFinite(value) ? Math.round(value) : null;
}

// What of the event's object a row depends on, as plain values.
function factsOf(file) {
  const status = file.status && typeof file.status === 'object' ? file.status : {};
  return {
    inputPath: file.inputPath,
    mediaType: file.mediaType,
    inputFileSize: file.inputFileSize,
    thumbnailPath: file.thumbnailPath,
    custom: file.hasSettingsOverride,
    type: status.type,
    progressType: status.progress?.type,
    percent: wholePercent(status.progress?.percentage),
    stageIndex: status.stage?.stageIndex,
    totalStages: status.stage?.totalStages,
    error: status.error,
    warning: status.warning,
    outputs: outputTotal(file.outputFiles),
  };
}

// Whether `file` shows as the row made from `facts` does. Compared field by
// field, with nothing allocated: most files of an event are unchanged.
export function unchanged(facts, file) {
  const status = file.status && typeof file.status === 'object' ? file.status : {};
  return (
    facts.type === status.type &&
    facts.percent === wholePercent(status.progress?.percentage) &&
    facts.progressType === status.progress?.type &&
    facts.thumbnailPath === file.thumbnailPath &&
    facts.inputPath === file.inputPath &&
    facts.mediaType === file.mediaType &&
    facts.inputFileSize === file.inputFileSize &&
    facts.custom === file.hasSettingsOverride &&
    facts.stageIndex === status.stage?.stageIndex &&
    facts.totalStages === status.stage?.totalStages &&
    facts.error === status.error &&
    facts.warning === status.warning &&
    facts.outputs === outputTotal(file.outputFiles)
  );
}

// What a row shows of one file of the event; `facts` tell a changed row
// from an unchanged one.
export function rowOf(file) {
  const status = file.status && typeof file.status === 'object' ? file.status : {};
  const type = STATUSES.has(status.type) ? status.type : 'idle';
  const progress = type === 'processing' && status.progress?.type === 'determinate' ? status.progress.percentage : null;
  const percent = Number.isFinite(progress) ? Math.min(100, Math.max(0, Math.round(progress))) : null;
  const stage = status.stage && typeof status.stage === 'object' ? status.stage : null;
  let outputSize = null;
  if (type === 'completed' && Array.isArray(file.outputFiles)) {
    outputSize = 0;
    for (const out of file.outputFiles) outputSize += size(out?.size) ?? 0;
  }
  const inputSize = size(file.inputFileSize);
  const savedPercent =
    outputSize !== null && inputSize ? Math.round(((inputSize - outputSize) / inputSize) * 100) : null;
  return {
    id: file.id,
    path: text(file.inputPath),
    name: baseName(file.inputPath),
    mediaType: text(file.mediaType),
    status: type,
    percent,
    stageIndex: Number.isInteger(stage?.stageIndex) ? stage.stageIndex : null,
    totalStages: Number.isInteger(stage?.totalStages) ? stage.totalStages : null,
    inputSize,
    outputSize,
    savedPercent,
    error: type === 'error' ? text(status.error) : '',
    warning: type === 'completed' ? text(status.warning) : '',
    hasThumbnail: typeof file.thumbnailPath === 'string' && file.thumbnailPath !== '',
    thumbnailPath: text(file.thumbnailPath),
    custom: file.hasSettingsOverride === true,
    facts: factsOf(file),
  };
}

function emptySummary() {
  return { total: 0, done: 0, failed: 0, running: 0, inputBytes: 0, outputBytes: 0, savedBytes: 0 };
}

export class ListModel {
  constructor() {
    this.rows = [];
    this.byId = new Map();
    this.summary = emptySummary();
  }

  // Takes the whole list of an event. An unchanged row keeps its object, so
  // a view can tell what to rewrite by identity. The ids carry no order:
  // rows keep the place they first had, and the files new in an event come
  // after them by name, as they were added. Answers what moved.
  apply(files) {
    const list = parseFiles(files);
    const next = new Map();
    const added = [];
    const changed = [];
    const fresh = [];
    for (const file of list) {
      if (!file || typeof file !== 'object' || typeof file.id !== 'string' || next.has(file.id)) continue;
      const before = this.byId.get(file.id);
      let row = before;
      if (!before || !unchanged(before.facts, file)) {
        row = rowOf(file);
        if (before) changed.push(file.id);
        else {
          added.push(file.id);
          fresh.push(row);
        }
      }
      next.set(row.id, row);
    }
    const rows = [];
    const removed = [];
    for (const old of this.rows) {
      const row = next.get(old.id);
      if (row) rows.push(row);
      else removed.push(old.id);
    }
    fresh.sort((a, b) => byName.compare(a.name, b.name) || byName.compare(a.path, b.path));
    rows.push(...fresh);
    this.rows = rows;
    this.byId = next;
    this.summary = summarise(rows);
    return { added, changed, removed, reordered: added.length > 0 || removed.length > 0 };
  }
}

function summarise(rows) {
  const summary = emptySummary();
  for (const row of rows) {
    summary.total++;
    if (row.status === 'completed') {
      summary.done++;
      if (row.inputSize !== null && row.outputSize !== null) {
        summary.inputBytes += row.inputSize;
        summary.outputBytes += row.outputSize;
      }
    } else if (row.status === 'error') summary.failed++;
    else if (row.status === 'processing' || row.status === 'pending') summary.running++;
  }
  summary.savedBytes = summary.inputBytes - summary.outputBytes;
  return summary;
}
