// The main window's list model under a long list: how long a 10,000-file
// state takes from the event's JSON text to the updated model, and the
// longest update while one file's progress moves (the script part of a
// frame: the view then rewrites the one row the diff names).
//   node bench/webui/list_model_bench.mjs [files] [progress events]
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { ListModel } = await import(pathToFileURL(path.join(here, '../../webui/list-model.js')).href);

const count = Number(process.argv[2] ?? 10000);
const events = Number(process.argv[3] ?? 300);

function file(i, status) {
  return {
    id: `file_${String(i).padStart(8, '0')}`,
    mediaType: i % 3 ? 'video' : 'image',
    isAudioOnly: false,
    inputPath: `/home/user/Videos/holiday/clip-${i}.mp4`,
    inputFileSize: 10_000_000 + i,
    presetsOverride: {},
    hasSettingsOverride: false,
    outputFiles: status.type === 'completed' ? [{ path: `/home/user/Videos/holiday/clip-${i}-min.mp4`, size: 4_000_000 + i }] : null,
    thumbnailPath: `/home/user/.cache/quenlo/thumbnails/file_${i}.jpg`,
    status,
    fileSource: { type: 'MAIN_WINDOW', alt_pressed: false },
  };
}

const stage = { id: 'compress', stageIndex: 0, totalStages: 1, extensionName: 'video-optimizer' };
const files = [];
for (let i = 0; i < count; i++) {
  files.push(file(i, i < count / 2 ? { type: 'completed', stage, durationMillis: 1200, warning: null } : { type: 'idle' }));
}
const running = Math.floor(count / 2);

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`;
}

const model = new ListModel();
// The event's form: the files by id.
const textOf = (list) => JSON.stringify(Object.fromEntries(list.map((f) => [f.id, f])));
const firstText = textOf(files);
let t = performance.now();
model.apply(firstText);
const first = performance.now() - t;

const updates = [];
for (let e = 0; e < events; e++) {
  files[running] = file(running, { type: 'processing', progress: { type: 'determinate', percentage: (e % 99) + 1 }, stage });
  const text = textOf(files);
  t = performance.now();
  const diff = model.apply(text);
  updates.push(performance.now() - t);
  if (diff.changed.length !== 1 || diff.added.length || diff.removed.length) throw new Error('one file changed, the diff says otherwise');
}

console.log(`files: ${count}, event text: ${(firstText.length / 1e6).toFixed(1)} MB`);
console.log(`first state to model: ${first.toFixed(2)} ms`);
console.log(`one file's progress, ${events} events, state to model: ${stats(updates)}`);
console.log(`longest update while one file's progress moves: ${Math.max(...updates).toFixed(2)} ms (a frame is 16.7 ms)`);
