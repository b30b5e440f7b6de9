// The form models of the compression, jobs-history, extensions,
// software-update and about pages against the headless program: each row
// reads, writes, and checks the value the form shows afterwards and what the
// core then holds.
//
//   node settings_pages_b.mjs <socket>
import assert from 'node:assert/strict';
import { connect, webuiModule } from './socket_transport.mjs';

const ipc = await connect(process.argv[2], 'settings');
const compression = await webuiModule('pages/settings/compression.js');
const extensions = await webuiModule('pages/settings/extensions.js');
const jobs = await webuiModule('pages/settings/jobs-history.js');
const update = await webuiModule('pages/settings/software-update.js');
const about = await webuiModule('pages/settings/about.js');

const call = ([cmd, args]) => ipc.invoke(cmd, args);
const failures = [];
async function check(name, fn) {
  try {
    await fn();
  } catch (error) {
    failures.push(`${name}: ${error?.stack ?? error}`);
  }
}

// A setting's write, and what a fresh read of the same setting then gives.
async function roundTrip(make, value) {
  const setting = make();
  await setting.load();
  const shown = await setting.write(value);
  const error = setting.error;
  const again = make();
  const stored = await again.load();
  setting.dispose();
  again.dispose();
  return { shown, error, stored };
}

await check('reusable presets: create, rename, reorder, select, delete', async () => {
  const first = compression.stateOf(await call(compression.listCalls.state()));
  assert.equal(first.items.length, 1);
  const created = compression.stateOf(await call(compression.listCalls.create()));
  assert.equal(created.items.length, 2);
  const added = created.items.find((i) => i.id !== first.items[0].id);
  const renamed = compression.stateOf(await call(compression.listCalls.rename(added.id, 'Small <b>files</b>')));
  assert.equal(renamed.items.find((i) => i.id === added.id).displayName, 'Small <b>files</b>');
  // Two presets: the one on top only moves down, the other only up.
  const ids = renamed.items.map((i) => i.id);
  const step = ids[0] === added.id ? 1 : -1;
  assert.equal(compression.moved(renamed.items, added.id, -step), null);
  const order = compression.moved(renamed.items, added.id, step);
  assert.deepEqual(order, [...ids].reverse());
  const reordered = compression.stateOf(await call(compression.listCalls.reorder(order)));
  assert.deepEqual(reordered.items.map((i) => i.id), order);
  const selected = compression.stateOf(await call(compression.listCalls.select(added.id)));
  assert.equal(selected.selectedId, added.id);
  const removed = compression.stateOf(await call(compression.listCalls.remove(added.id)));
  assert.deepEqual(removed.items.map((i) => i.id), [first.items[0].id]);
  assert.equal(removed.selectedId, first.items[0].id);
});

const { selectedId } = compression.stateOf(await call(compression.listCalls.state()));

await check('presets options drive the fields', async () => {
  const options = compression.optionsOf(await ipc.invoke('feature_mediapresets_get_media_presets_options'));
  assert.deepEqual(options.video, [{ id: 'quality', options: ['high'] }]);
  assert.deepEqual(options.image, []);
  assert.deepEqual(compression.optionsOf('not json').video, []);
});

// [what, the setting's maker, the value written, the value shown, the stored value, the error's start]
const table = [
  ['preset quality', () => compression.presetSetting(selectedId, 'video', 'quality'), 'high', 'high', 'high', null],
  ['quality of a missing preset', () => compression.presetSetting('preset_missing000', 'video', 'quality'), 'high', undefined, undefined, 'media-presets'],
  ['copy metadata', () => compression.fileSettings(selectedId).copyMetadata, true, true, true, null],
  ['input file behaviour', () => compression.fileSettings(selectedId).inputFileBehaviour, { type: 'moveToTrash' }, { type: 'moveToTrash' }, { type: 'moveToTrash' }, null],
  ['output directory', () => compression.fileSettings(selectedId).outputDirectory, { type: 'custom', directory: '/tmp/out' }, { type: 'custom', directory: '/tmp/out' }, { type: 'custom', directory: '/tmp/out' }, null],
  ['output name', () => compression.fileSettings(selectedId).outputFileName, { type: 'buildFromPattern', pattern: '{name}-small' }, { type: 'buildFromPattern', pattern: '{name}-small' }, { type: 'buildFromPattern', pattern: '{name}-small' }, null],
  ['popover preset', () => compression.popoverPresetSetting(), selectedId, selectedId, selectedId, null],
  ['preferred video extension', () => extensions.preferredSetting('video'), 'video-optimizer', 'video-optimizer', 'video-optimizer', null],
  ['preferred unknown extension', () => extensions.preferredSetting('video'), 'no-such-extension', 'video-optimizer', 'video-optimizer', ''],
  ['memory limit', () => extensions.memorySettings().settings.memory_limit, 500000, 500000, 500000, null],
  ['memory limit too small', () => extensions.memorySettings().settings.memory_limit, 1000, 500000, 500000, 'store-set-js-settings-memory-limit-too-small'],
  ['stack size keeps the memory limit', () => extensions.memorySettings().settings.max_stack_size, 300000, 300000, 300000, null],
];

for (const [what, make, value, shown, stored, error] of table) {
  await check(what, async () => {
    const seen = await roundTrip(make, value);
    assert.deepEqual(seen.shown, shown, 'shown');
    assert.deepEqual(seen.stored, stored, 'stored');
    if (error === null) assert.equal(seen.error, null, 'no error');
    else assert.ok(typeof seen.error === 'string' && seen.error.startsWith(error), `error ${seen.error}`);
  });
}

await check('memory limits are written together', async () => {
  const settings = await ipc.invoke('feature_usersettings_get_js_settings');
  assert.equal(settings.memory_limit, 500000);
  assert.equal(settings.max_stack_size, 300000);
});

await check('file name preview of the pattern', async () => {
  const shown = await ipc.invoke('feature_mediapresets_get_output_file_name_preview', { pattern: 'x-{name}' });
  assert.equal(typeof shown, 'string');
  assert.ok(shown.endsWith('.mp4'), shown);
});

await check('jobs history: the page call and the filter names', async () => {
  const page = await call(jobs.historyCall(0, ''));
  assert.deepEqual(page, { items: [], total_count: 0 });
  const filtered = await call(jobs.historyCall(0, 'video-optimizer'));
  assert.equal(filtered.total_count, 0);
  assert.deepEqual(jobs.filterNames(['a', 'b', 'a'], 'c'), ['c', 'a', 'b']);
  assert.deepEqual(jobs.filterNames(null, ''), []);
  assert.equal(jobs.pageRange(25, 5, 30).from, 26);
  assert.equal(jobs.pageRange(0, 0, 0), null);
});

await check('import: the answers and what the user may accept', async () => {
  const missing = extensions.importStep(await call(extensions.importCall('/no/such/manifest.json', new Set())));
  assert.equal(missing.status, 'failure');
  assert.equal(missing.accept, null);
  assert.ok(missing.details.includes('ext-import-read-manifest'), missing.details);
  const insecure = extensions.importStep(await call(extensions.importCall('http://127.0.0.1:1/m.json', new Set())));
  assert.ok(insecure.details.includes('ext-import-insecure-url'), insecure.details);
  assert.equal(extensions.importStep({ status: 'source_verification_failed' }).accept, 'signature_failure');
  assert.equal(extensions.importStep({ status: 'command_warning', examples: [{ executable: '/bin/sh', args: ['-c', "it's"] }] }).accept, 'command_warning');
  assert.equal(extensions.commandLine({ executable: '/bin/sh', args: ['-c', "echo it's"] }), "/bin/sh -c 'echo it'\\''s'");
});

await check('software update: no updater here', async () => {
  const view = update.updateView(await ipc.invoke('feature_software_update_get_state'));
  assert.equal(view.available, false);
  assert.ok(view.version.length > 0);
});

await check('about: the items the page shows', async () => {
  const view = about.aboutView(await ipc.invoke('feature_about_get_config'));
  assert.ok(Array.isArray(view.items));
  assert.deepEqual(
    about.aboutView({ items: [{ type: 'url', title: 'a' }, { type: 'other' }, { type: 'text', title: 'b' }] }).items.map((i) => i.title),
    ['a', 'b'],
  );
  const [cmd, args] = about.reinstallCall('ffmpeg');
  assert.equal(cmd, 'feature_deps_reinstall_dependencies');
  assert.equal(args.dependencyName, 'ffmpeg');
  assert.notEqual(about.reinstallCall(null)[1].operationId, args.operationId);
});

ipc.close();
if (failures.length) {
  console.error(failures.join('\n\n'));
  process.exit(1);
}
console.log('ok');
