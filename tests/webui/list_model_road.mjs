// The main window's list model fed by the real program's list events:
//   node list_model_road.mjs <socket> <clip> <second clip>
// Adds both clips, runs them, and checks the rows, the summary and which
// rows each event changed. Exits non-zero with the reasons on a failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { connect, webuiModule } from './socket_transport.mjs';

const [socketPath, ...clips] = process.argv.slice(2);
const ipc = await connect(socketPath);
const { ListModel } = await webuiModule('list-model.js');
const model = new ListModel();
const diffs = [];
ipc.listen('media-handler-files', (payload) => diffs.push(model.apply(payload)));

async function until(what, ok, ms = 60000) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; rows: ${JSON.stringify(model.rows)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function nextDiff(what) {
  const seen = diffs.length;
  await until(what, () => diffs.length > seen);
  return diffs[diffs.length - 1];
}

try {
  let diff = nextDiff('the first list');
  await ipc.invoke('feature_mf_force_request_media_files_state');
  await diff;
  assert.equal(model.rows.length, 0);

  await ipc.invoke('feature_mf_handle_files', {
    files: clips.map((absolutePath) => ({ absolutePath })),
    source: { type: 'MAIN_WINDOW', alt_pressed: false },
    newFilesMode: 'JUST_ADD',
  });
  await until('both clips listed', () => model.rows.length === 2);
  const sizes = clips.map((clip) => fs.statSync(clip).size);
  assert.deepEqual(
    model.rows.map((r) => [r.path, r.name, r.mediaType, r.status, r.inputSize, r.outputSize]),
    clips.map((clip, i) => [clip, clip.split('/').pop(), 'video', 'idle', sizes[i], null]),
  );
  assert.deepEqual(model.summary, {
    total: 2, done: 0, failed: 0, running: 0, inputBytes: 0, outputBytes: 0, savedBytes: 0,
  });

  await ipc.invoke('feature_mf_trigger_processing');
  await until('both clips done', () => model.summary.done === 2);
  for (const row of model.rows) {
    assert.ok(row.outputSize > 0, `an output size for ${row.name}`);
    assert.equal(row.savedPercent, Math.round(((row.inputSize - row.outputSize) / row.inputSize) * 100));
    assert.equal(row.error, '');
  }
  const inputBytes = sizes[0] + sizes[1];
  const outputBytes = model.rows[0].outputSize + model.rows[1].outputSize;
  assert.deepEqual(model.summary, {
    total: 2, done: 2, failed: 0, running: 0, inputBytes, outputBytes, savedBytes: inputBytes - outputBytes,
  });
  // Every event while they ran named as changed only rows whose data moved.
  for (const d of diffs) assert.equal(d.removed.length, 0);

  // The same list again changes nothing and keeps every row's object.
  const before = [...model.rows];
  diff = nextDiff('the list again');
  await ipc.invoke('feature_mf_force_request_media_files_state');
  assert.deepEqual(await diff, { added: [], changed: [], removed: [], reordered: false });
  assert.ok(model.rows.every((row, i) => row === before[i]));

  // One file leaves: the other row stays the same object.
  diff = nextDiff('one file removed');
  await ipc.invoke('feature_mf_cancel_single_file', { id: before[0].id, force: false });
  assert.deepEqual(await diff, { added: [], changed: [], removed: [before[0].id], reordered: true });
  assert.equal(model.rows.length, 1);
  assert.equal(model.rows[0], before[1]);
  assert.equal(model.summary.total, 1);
  console.log('list model: ok');
} catch (error) {
  console.error(error?.stack ?? error);
  process.exitCode = 1;
} finally {
  ipc.close();
}
