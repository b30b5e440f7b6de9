// The form models of the general, main-window, popover and automation
// settings pages against the headless program: each row writes a value
// through its Setting, checks the value the form shows afterwards, and reads
// it back through a fresh Setting.
//
//   node settings_app_forms.mjs <socket> <existing directory> <missing directory>
import assert from 'node:assert/strict';
import { connect, webuiModule } from './socket_transport.mjs';

const [socket, existing, missing] = process.argv.slice(2);
const ipc = await connect(socket, 'settings');
const { Setting } = await webuiModule('form.js');
const general = (await webuiModule('pages/settings/general.js')).specs;
const mainWindow = (await webuiModule('pages/settings/main-window.js')).specs;
const popover = (await webuiModule('pages/settings/popover.js')).specs;
const automationPage = await webuiModule('pages/settings/automation.js');
const automation = automationPage.specs;
const folder = automationPage.directorySpecs;

const failures = [];
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}\n${error?.stack ?? error}`);
  }
}

async function until(fn, what) {
  for (let i = 0; i < 200; i++) {
    if (fn()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const port = await ipc.invoke('feature_webserver_generate_random_port');

// [name, spec, value written, value shown afterwards and read back]
const rows = [
  ['general: video concurrency', general.concurrency('video'), 3, 3],
  ['general: pdf concurrency', general.concurrency('pdf'), 2, 2],
  ['general: launch at login', general.launchAtLogin, true, true],
  // Without a notification server on the session bus the core keeps "never":
  // the form shows the setter's answer, not the value asked for.
  ['general: notifications without a server', general.notifications, 'always', 'never'],
  ['general: locale', general.locale, 'en', 'en'],
  ['main window: start shown', mainWindow.startShown, false, false],
  ['main window: drop behaviour', mainWindow.dropBehaviour, 'replace', 'replace'],
  ['main window: drop directories', mainWindow.dropDirectories, false, false],
  ['main window: drop depth', mainWindow.dropDepth, { type: 'limited', depth: 4 }, { type: 'limited', depth: 4 }],
  ['main window: drop depth unlimited', mainWindow.dropDepth, { type: 'unlimited' }, { type: 'unlimited' }],
  ['main window: drop media types', mainWindow.dropMediaTypes, ['video', 'gif'], ['video', 'gif']],
  ['popover: auto hide', popover.autoHide, false, false],
  ['popover: timeout in seconds', popover.autoHideTimeout, 2.5, 2.5],
  ['popover: require Alt', popover.requireAlt, true, true],
  ['general: dock icon hidden', general.dockIcon, false, false],
  ['automation: HTTP API', automation.httpApi, true, true],
  ['automation: MCP', automation.mcp, true, true],
  ['automation: HTTP API popover', automation.httpApiPopover, true, true],
  ['automation: MCP popover', automation.mcpPopover, true, true],
  ['automation: fixed port', automation.port, { type: 'manual', port }, { type: 'manual', port }],
  ['automation: random port', automation.port, { type: 'randomOnAppStart' }, { type: 'randomOnAppStart' }],
  ['automation: secret', automation.secret, 'quenlo_typed_by_hand', 'quenlo_typed_by_hand'],
  ['automation: watching', automation.watchEnabled, true, true],
  ['automation: watched folders trimmed', automation.watchDirectories, [` ${existing} `, existing], [existing]],
  ['automation: watched folders popover', automation.watchPopover, true, true],
  // The core keeps its own order of media types.
  ['automation: clipboard media types', automation.clipboardMediaTypes, ['pdf', 'video', 'pdf'], ['video', 'pdf']],
  ['automation: clipboard popover', automation.clipboardPopover, true, true],
  ['automation: clipboard auto-compression', automation.clipboard, true, true],
  ['popover: auto show off', popover.autoShow, false, false],
  [
    'folder: output directory',
    folder.outputDirectory(existing),
    { type: 'custom', directory: '/tmp/results' },
    { type: 'custom', directory: '/tmp/results' },
  ],
  [
    'folder: output file name',
    folder.outputFileName(existing),
    { type: 'specificName', name: 'small' },
    { type: 'specificName', name: 'small' },
  ],
  ['folder: input file', folder.inputFileBehaviour(existing), 'moveToTrash', 'moveToTrash'],
  ['folder: copy metadata', folder.copyFsMetadata(existing), false, false],
];

for (const [name, spec, value, shown] of rows) {
  await check(name, async () => {
    const setting = new Setting(spec);
    await setting.load();
    assert.equal(setting.error, null, 'load');
    await setting.write(value);
    assert.equal(setting.error, null, 'write');
    assert.deepEqual(setting.value, shown, 'shown after the write');
    const fresh = new Setting(spec);
    assert.deepEqual(await fresh.load(), shown, 'read back');
    setting.dispose();
    fresh.dispose();
  });
}

await check('folder: its own settings are told and reset', async () => {
  assert.equal(await ipc.invoke('feature_watchdirectories_has_directory_settings', { directory: existing }), true);
  await ipc.invoke('feature_watchdirectories_reset_directory_settings', { directory: existing });
  assert.equal(await ipc.invoke('feature_watchdirectories_has_directory_settings', { directory: existing }), false);
  const presets = new Setting(folder.presets(existing, 'video'));
  const value = await presets.load();
  assert.equal(presets.error, null);
  assert.equal(typeof value, 'object');
});

// [name, spec, value written, the core's text in the error]
const refusals = [
  ['a watched folder that does not exist', automation.watchDirectories, [missing], `Path does not exist: '${missing}'`],
  ['a relative watched folder', automation.watchDirectories, ['Downloads'], "Path is not absolute: 'Downloads'"],
  ['a shortcut with an unknown key', mainWindow.showShortcut, 'Ctrl+Nope', 'unknown key'],
  ['a popover shortcut with an unknown key', popover.shortcut, 'Alt+Nope', 'unknown key'],
];
for (const [name, spec, value, text] of refusals) {
  await check(`refused: ${name}`, async () => {
    const setting = new Setting(spec);
    const before = await setting.load();
    await setting.write(value);
    assert.ok(setting.error?.includes(text), `error ${JSON.stringify(setting.error)}`);
    assert.deepEqual(setting.value, before, 'the form keeps the value');
    assert.deepEqual(await new Setting(spec).load(), before, 'the stored value is unchanged');
    setting.dispose();
  });
}

await check('a watched-folders change through the socket reaches an open form', async () => {
  const list = new Setting(automation.watchDirectories);
  const enabled = new Setting(automation.watchEnabled);
  await Promise.all([list.load(), enabled.load()]);
  await ipc.invoke('feature_usersettings_set_watch_directories', { directories: [] });
  await until(() => Array.isArray(list.value) && list.value.length === 0, 'the emptied list');
  await ipc.invoke('feature_usersettings_set_enable_watch_directories', { enabled: false });
  await until(() => enabled.value === false, 'watching off');
  list.dispose();
  enabled.dispose();
});

await check('a server change through the socket reaches an open form', async () => {
  const api = new Setting(automation.httpApi);
  await api.load();
  const wanted = !api.value;
  await ipc.invoke('feature_usersettings_set_embedded_webserver_http_api_enabled', { enabled: wanted });
  await until(() => api.value === wanted, 'the switched API');
  api.dispose();
});

ipc.close();
if (failures.length) {
  console.log(`${failures.length} failed: ${failures.join(', ')}`);
  process.exit(1);
}
