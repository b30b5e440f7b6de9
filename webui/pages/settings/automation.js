// Automation: the local server's HTTP API and MCP endpoint with their port
// and secret, the watched folders with each folder's own settings, and the
// compression of media copied to the clipboard.
import { invoke, listen } from '../../ipc.js';
import { h } from '../../dom.js';
import { Setting, checkListField, checkboxField, jsonField, secretField, section, selectField, variantField } from '../../form.js';
import { notBuiltText } from './available.js';
import { flag, loadAll, mediaTypeOptions, mediaTypes, tagged } from './common.js';

const serverChanged = 'usersettings-embedded-webserver-changed';
const watchChanged = 'usersettings-watch-directories-changed';

// The HTTP API and MCP switches restart the server and answer its new state.
function serverFlag(name, member) {
  return flag(name, {
    wrote: (answer) => answer.settings[member],
    event: serverChanged,
    fromEvent: (payload) => payload?.settings?.[member],
  });
}

export const specs = {
  httpApi: serverFlag('embedded_webserver_http_api_enabled', 'httpApiEnabled'),
  httpApiPopover: flag('embedded_webserver_http_api_show_popover_enabled'),
  mcp: serverFlag('embedded_webserver_mcp_enabled', 'mcpEnabled'),
  mcpPopover: flag('embedded_webserver_mcp_show_popover_enabled'),
  port: {
    get: ['feature_usersettings_get_embedded_webserver_port'],
    set: (params) => ['feature_usersettings_set_embedded_webserver_port', { params }],
    wrote: (answer) => answer.settings.port,
    event: serverChanged,
    fromEvent: (payload) => payload?.settings?.port,
  },
  secret: {
    get: ['feature_usersettings_get_embedded_webserver_api_secret'],
    read: (answer) => answer.secret,
    set: (secret) => ['feature_usersettings_set_embedded_webserver_api_secret', { params: { secret } }],
  },
  watchEnabled: flag('enable_watch_directories', {
    event: watchChanged,
    fromEvent: (payload) => (typeof payload?.enabled === 'boolean' ? payload.enabled : undefined),
  }),
  watchDirectories: {
    get: ['feature_usersettings_get_watch_directories'],
    set: (directories) => ['feature_usersettings_set_watch_directories', { directories }],
    event: watchChanged,
    fromEvent: (payload) => (Array.isArray(payload?.directories) ? payload.directories : undefined),
  },
  watchPopover: flag('watch_directories_show_popover_enabled'),
  clipboard: flag('clipboard_auto_compression_enabled'),
  clipboardMediaTypes: {
    get: ['feature_usersettings_get_clipboard_auto_compression_media_types'],
    set: (mediaTypes) => ['feature_usersettings_set_clipboard_auto_compression_media_types', { mediaTypes }],
  },
  clipboardPopover: flag('clipboard_auto_compression_show_popover_enabled'),
};

// The settings one watched folder keeps apart from the selected preset.
export const directorySpecs = {
  outputDirectory: (directory) => ({
    get: ['feature_watchdirectories_get_output_directory', { directory }],
    set: (params) => ['feature_watchdirectories_set_output_directory', { directory, params }],
  }),
  outputFileName: (directory) => ({
    get: ['feature_watchdirectories_get_output_filename', { directory }],
    set: (params) => ['feature_watchdirectories_set_output_filename', { directory, params }],
  }),
  inputFileBehaviour: (directory) => ({
    get: ['feature_watchdirectories_get_input_file_behaviour', { directory }],
    read: (params) => params.type,
    set: (type) => ['feature_watchdirectories_set_input_file_behaviour', { directory, params: { type } }],
  }),
  copyFsMetadata: (directory) => ({
    get: ['feature_watchdirectories_get_enable_copy_fs_metadata', { directory }],
    set: (enabled) => ['feature_watchdirectories_set_enable_copy_fs_metadata', { directory, enabled }],
  }),
  presets: (directory, mediaType) => ({
    get: ['feature_watchdirectories_get_media_presets', { directory, mediaType }],
    set: (presets) => ['feature_watchdirectories_set_media_presets', { directory, mediaType, presets }],
  }),
};

function button(l10n, onclick, extra = {}) {
  return h('button', { type: 'button', l10n, onclick, ...extra });
}

// ---- the server

async function renderServer(s, shared) {
  const address = h('code', { class: 'server-address' }, shared?.embedded_web_server_url ?? '');
  const mcpAddress = h('code', { class: 'server-address' }, shared?.mcp_server_url ?? '');
  // The addresses follow every restart of the server.
  const follow = (payload) => {
    if (typeof payload?.sharedState?.embedded_web_server_url === 'string')
      address.textContent = payload.sharedState.embedded_web_server_url;
    if (typeof payload?.sharedState?.mcp_server_url === 'string') mcpAddress.textContent = payload.sharedState.mcp_server_url;
  };
  listen(serverChanged, follow);

  const randomPort = async () => invoke('feature_webserver_generate_random_port');
  const portRow = variantField(s.port, 'settings-server-port', {
    variants: [
      { type: 'randomOnAppStart', l10n: 'settings-server-port-random-on-start' },
      {
        type: 'manual',
        key: 'port',
        l10n: 'settings-server-port-manual',
        input: 'number',
        valueLabel: 'settings-server-port-number',
        min: 1,
        max: 65535,
        initial: randomPort,
      },
    ],
    actions: [
      button('settings-server-port-pick', async () => {
        try {
          s.port.write({ type: 'manual', port: await randomPort() });
        } catch (error) {
          s.port.fail(error);
        }
      }),
    ],
  });

  const copyNotice = h('p', { class: 'field-hint muted', role: 'status' });
  const copy = button('settings-server-secret-copy', async () => {
    copyNotice.textContent = '';
    try {
      await invoke('feature_clipboard_write_text', { text: String(s.secret.value ?? '') });
      copyNotice.append(h('span', { l10n: 'settings-server-secret-copied' }));
    } catch (error) {
      copyNotice.textContent = String(error?.message ?? error);
    }
  });
  const secretRow = secretField(s.secret, 'settings-server-secret', {
    showLabel: 'settings-server-secret-show',
    actions: [
      button('settings-server-secret-random', async () => {
        try {
          s.secret.write(await invoke('feature_webserver_generate_random_secret'));
        } catch (error) {
          s.secret.fail(error);
        }
      }),
      copy,
    ],
  });
  secretRow.append(copyNotice);
  if (await notBuiltText('feature_clipboard_write_text')) {
    copy.disabled = true;
    copyNotice.append(h('span', { l10n: 'settings-server-secret-copy-not-built' }));
  }

  return section(
    'settings-server',
    h('p', { class: 'field-hint muted', l10n: 'settings-server-hint' }),
    tagged(
      h(
        'div',
        { class: 'field' },
        h('span', { class: 'field-label', l10n: 'settings-server-address' }),
        address,
      ),
      'server-address',
    ),
    tagged(checkboxField(s.httpApi, 'settings-server-http-api', 'settings-server-http-api-hint'), 'http-api'),
    tagged(checkboxField(s.httpApiPopover, 'settings-server-http-api-popover'), 'http-api-popover'),
    tagged(checkboxField(s.mcp, 'settings-server-mcp', 'settings-server-mcp-hint'), 'mcp'),
    tagged(
      h('div', { class: 'field' }, h('span', { class: 'field-label', l10n: 'settings-server-mcp-address' }), mcpAddress),
      'mcp-address',
    ),
    tagged(checkboxField(s.mcpPopover, 'settings-server-mcp-popover'), 'mcp-popover'),
    tagged(portRow, 'port'),
    tagged(secretRow, 'secret'),
  );
}

// ---- one watched folder's own settings, read when its panel first opens

function directoryPanel(directory, defaultPattern) {
  const status = h('p', { class: 'field-hint muted', role: 'status' });
  const fields = h('div', { class: 'directory-fields' });
  const reset = button('settings-watch-directory-reset', null);
  let settings = [];

  const refreshStatus = async () => {
    status.textContent = '';
    try {
      const own = await invoke('feature_watchdirectories_has_directory_settings', { directory });
      status.append(h('span', { l10n: own ? 'settings-watch-directory-own' : 'settings-watch-directory-preset' }));
      reset.disabled = !own;
    } catch (error) {
      status.textContent = String(error?.message ?? error);
    }
  };

  const fill = async () => {
    for (const setting of settings) setting.dispose();
    const s = {
      outputDirectory: new Setting(directorySpecs.outputDirectory(directory)),
      outputFileName: new Setting(directorySpecs.outputFileName(directory)),
      inputFileBehaviour: new Setting(directorySpecs.inputFileBehaviour(directory)),
      copyFsMetadata: new Setting(directorySpecs.copyFsMetadata(directory)),
      ...Object.fromEntries(mediaTypes.map((type) => [type, new Setting(directorySpecs.presets(directory, type))])),
    };
    settings = Object.values(s);
    await Promise.all([loadAll(s), refreshStatus()]);
    // Every change may make the folder's settings differ from the preset or not.
    for (const setting of settings) setting.onChange(() => refreshStatus());
    fields.replaceChildren(
      variantField(s.outputDirectory, 'settings-watch-output-directory', {
        variants: [
          { type: 'sameAsInput', l10n: 'settings-watch-output-directory-same' },
          {
            type: 'custom',
            key: 'directory',
            l10n: 'settings-watch-output-directory-custom',
            valueLabel: 'settings-watch-output-directory-path',
          },
        ],
      }),
      variantField(s.outputFileName, 'settings-watch-output-file-name', {
        variants: [
          {
            type: 'buildFromPattern',
            key: 'pattern',
            l10n: 'settings-watch-output-file-name-pattern',
            valueLabel: 'settings-watch-output-file-name-pattern-text',
            initial: defaultPattern,
          },
          {
            type: 'specificName',
            key: 'name',
            l10n: 'settings-watch-output-file-name-specific',
            valueLabel: 'settings-watch-output-file-name-specific-text',
          },
        ],
      }),
      selectField(s.inputFileBehaviour, 'settings-watch-input-file', [
        { value: 'keep', l10n: 'settings-watch-input-file-keep' },
        { value: 'moveToTrash', l10n: 'settings-watch-input-file-trash' },
      ]),
      checkboxField(s.copyFsMetadata, 'settings-watch-copy-metadata'),
      ...mediaTypes.map((type) =>
        jsonField(s[type], `settings-watch-presets-${type}`, 'settings-watch-presets-invalid', 'settings-watch-presets-hint'),
      ),
    );
  };

  reset.addEventListener('click', async () => {
    try {
      await invoke('feature_watchdirectories_reset_directory_settings', { directory });
      await fill();
    } catch (error) {
      status.textContent = String(error?.message ?? error);
    }
  });

  const panel = h(
    'details',
    { class: 'directory-settings' },
    h(
      'summary',
      {},
      h('span', { l10n: 'settings-watch-directory-settings' }),
      h('span', { class: 'visually-hidden' }, `: ${directory}`),
    ),
    h('div', { class: 'directory-status' }, status, reset),
    fields,
  );
  let filled = false;
  panel.addEventListener('toggle', () => {
    if (panel.open && !filled) {
      filled = true;
      fill().catch((error) => (status.textContent = String(error?.message ?? error)));
    }
  });
  return { panel, dispose: () => settings.forEach((setting) => setting.dispose()) };
}

// ---- the watched folders: the list follows the core's change event

function watchSection(s, defaultPattern) {
  const list = h('ul', { class: 'directory-list', 'aria-labelledby': 'watch-list-heading' });
  const empty = h('p', { class: 'muted', l10n: 'settings-watch-empty' });
  const rows = new Map(); // directory → { item, dispose }

  const paint = () => {
    const directories = Array.isArray(s.watchDirectories.value) ? s.watchDirectories.value : [];
    for (const [directory, entry] of rows) {
      if (directories.includes(directory)) continue;
      entry.dispose();
      rows.delete(directory);
    }
    const items = directories.map((directory) => {
      let entry = rows.get(directory);
      if (!entry) {
        const remove = h(
          'button',
          {
            type: 'button',
            class: 'quiet',
            onclick: () => s.watchDirectories.write(s.watchDirectories.value.filter((d) => d !== directory)),
          },
          h('span', { l10n: 'settings-watch-remove' }),
          h('span', { class: 'visually-hidden' }, ` ${directory}`),
        );
        const { panel, dispose } = directoryPanel(directory, defaultPattern);
        const item = h(
          'li',
          { class: 'directory-item' },
          h('div', { class: 'directory-head' }, h('code', { class: 'directory-path' }, directory), remove),
          panel,
        );
        entry = { item, dispose };
        rows.set(directory, entry);
      }
      return entry.item;
    });
    list.replaceChildren(...items);
    empty.hidden = directories.length > 0;
  };
  s.watchDirectories.onChange(paint);
  paint();

  const path = h('input', { type: 'text', spellcheck: 'false', autocomplete: 'off' });
  const error = h('p', { class: 'field-error', role: 'status' });
  const showError = () => (error.textContent = s.watchDirectories.error ?? '');
  s.watchDirectories.onChange(showError);
  const add = async (directory) => {
    if (!directory.trim()) return;
    const before = s.watchDirectories.value ?? [];
    const after = await s.watchDirectories.write([...before, directory]);
    if (!s.watchDirectories.error) path.value = '';
    return after;
  };
  const addRow = h(
    'div',
    { class: 'field' },
    h('label', { for: 'watch-add-path', class: 'field-label', l10n: 'settings-watch-add-path' }),
    h(
      'div',
      { class: 'field-controls' },
      path,
      button('settings-watch-add', () => add(path.value)),
      button('settings-watch-choose', async () => {
        try {
          const chosen = await invoke('feature_dialog_open', { options: { directory: true, multiple: false } });
          if (Array.isArray(chosen) && chosen.length > 0) await add(String(chosen[0]));
        } catch (failure) {
          error.textContent = String(failure?.message ?? failure);
        }
      }),
    ),
    error,
  );
  path.id = 'watch-add-path';
  path.setAttribute('aria-describedby', 'watch-add-error');
  error.id = 'watch-add-error';
  path.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') add(path.value);
  });

  return section(
    'settings-watch',
    tagged(checkboxField(s.watchEnabled, 'settings-watch-enabled', 'settings-watch-enabled-hint'), 'watch-enabled'),
    tagged(checkboxField(s.watchPopover, 'settings-watch-popover'), 'watch-popover'),
    h('h3', { id: 'watch-list-heading', l10n: 'settings-watch-list' }),
    tagged(h('div', { class: 'directory-box' }, empty, list), 'watch-list'),
    tagged(addRow, 'watch-add'),
  );
}

// ---- compression of media copied to the clipboard

function clipboardSection(s) {
  return section(
    'settings-clipboard',
    tagged(checkboxField(s.clipboard, 'settings-clipboard-enabled', 'settings-clipboard-enabled-hint'), 'clipboard'),
    tagged(
      checkListField(s.clipboardMediaTypes, 'settings-clipboard-media-types', mediaTypeOptions),
      'clipboard-media-types',
    ),
    tagged(checkboxField(s.clipboardPopover, 'settings-clipboard-popover'), 'clipboard-popover'),
  );
}

export async function render(container) {
  const s = Object.fromEntries(Object.entries(specs).map(([name, spec]) => [name, new Setting(spec)]));
  const [shared] = await Promise.all([invoke('feature_sharedstate_get_shared_state').catch(() => null), loadAll(s)]);
  const defaultPattern = shared?.output_file_custom_name_default_pattern ?? '';
  const server = await renderServer(s, shared);
  container.replaceChildren(server, watchSection(s, defaultPattern), clipboardSection(s));
}
