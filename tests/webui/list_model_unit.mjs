// The list model's edges that the real program does not send on purpose:
// malformed payloads and entries, duplicates, rounding, larger outputs.
import assert from 'node:assert/strict';
import { webuiModule } from './socket_transport.mjs';

const { ListModel, parseFiles } = await webuiModule('list-model.js');

const file = (id, status = { type: 'idle' }, extra = {}) => ({
  id, mediaType: 'video', inputPath: `/in/${id}.mp4`, inputFileSize: 1000, outputFiles: null, thumbnailPath: null, status, ...extra,
});
const processing = (percentage) => ({ type: 'processing', progress: { type: 'determinate', percentage }, stage: { stageIndex: 0, totalStages: 1 } });

let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (error) {
    failures++;
    console.error(`${name}: ${error.stack ?? error}`);
  }
}

for (const [payload, message] of [
  ['"text"', /neither a list nor an object/],
  ['42', /neither a list nor an object/],
  [null, /neither a list nor an object/],
  ['not json', /JSON/],
]) {
  check(`refuses ${payload}`, () => assert.throws(() => parseFiles(payload), message));
}

check('skips entries without a text id and keeps the first of a duplicate id', () => {
  const model = new ListModel();
  model.apply([null, 7, { id: 3 }, file('a'), file('a', { type: 'error', error: 'second' }), file('b')]);
  assert.deepEqual(model.rows.map((r) => [r.id, r.status]), [['a', 'idle'], ['b', 'idle']]);
});

check('a progress step below a whole per cent is no change; a whole one is', () => {
  const model = new ListModel();
  model.apply([file('a', processing(10.2)), file('b')]);
  assert.deepEqual(model.apply([file('a', processing(10.4)), file('b')]).changed, []);
  const row = model.rows[1];
  assert.deepEqual(model.apply([file('a', processing(11)), file('b')]), { added: [], changed: ['a'], removed: [], reordered: false });
  assert.equal(model.rows[0].percent, 11);
  assert.equal(model.rows[1], row);
});

check('a larger output is a negative saving and counts in the summary', () => {
  const model = new ListModel();
  model.apply([
    file('a', { type: 'completed' }, { outputFiles: [{ path: '/o/a.mp4', size: 1500 }] }),
    file('b', { type: 'completed' }, { outputFiles: [{ path: '/o/b.mp4', size: 250 }, { path: '/o/b2.mp4', size: 250 }] }),
    file('c', { type: 'error', error: 'input-file-unavailable path=/in/c.mp4' }),
    file('d', { type: 'pending' }),
  ]);
  assert.deepEqual(model.rows.map((r) => [r.outputSize, r.savedPercent, r.error]), [
    [1500, -50, ''], [500, 50, ''], [null, null, 'input-file-unavailable path=/in/c.mp4'], [null, null, ''],
  ]);
  assert.deepEqual(model.summary, { total: 4, done: 2, failed: 1, running: 1, inputBytes: 2000, outputBytes: 2000, savedBytes: 0 });
});

// The core's form: the files by id, ids in byte order (random, no order).
const byId = (...files) => JSON.stringify(Object.fromEntries(files.map((f) => [f.id, f])));

check('rows keep their first place; files new in one event follow by name', () => {
  const named = (id, name) => file(id, { type: 'idle' }, { inputPath: `/in/${name}` });
  const model = new ListModel();
  model.apply(byId(named('x1', 'track-10.mp3'), named('a2', 'track-9.mp3'), named('m3', 'Track-1.mp3')));
  assert.deepEqual(model.rows.map((r) => r.name), ['Track-1.mp3', 'track-9.mp3', 'track-10.mp3']);
  const diff = model.apply(byId(named('x1', 'track-10.mp3'), named('b4', 'a.mp3'), named('m3', 'Track-1.mp3')));
  assert.deepEqual(diff, { added: ['b4'], changed: [], removed: ['a2'], reordered: true });
  assert.deepEqual(model.rows.map((r) => r.name), ['Track-1.mp3', 'track-10.mp3', 'a.mp3']);
});

if (failures) process.exit(1);
console.log('list model unit: ok');
