// The main window: whether it shows at start, what a drop does, how dropped
// folders are read, staying on top, and its two global shortcuts.
import { h } from '../../dom.js';
import { Setting, checkListField, checkboxField, section, selectField, textField, variantField } from '../../form.js';
import { alwaysOnTop, flag, loadAll, mediaTypeOptions, shortcut, tagged } from './common.js';

export const specs = {
  startShown: flag('show_main_window_on_startup_enabled'),
  dropBehaviour: {
    get: ['feature_usersettings_get_main_window_file_drop_behaviour'],
    set: (behaviour) => ['feature_usersettings_set_main_window_file_drop_behaviour', { behaviour }],
  },
  dropDirectories: flag('enable_drop_directories'),
  dropDepth: {
    get: ['feature_usersettings_get_drop_directories_depth'],
    set: (depth) => ['feature_usersettings_set_drop_directories_depth', { depth }],
  },
  dropMediaTypes: {
    get: ['feature_usersettings_get_drop_directories_media_types'],
    set: (mediaTypes) => ['feature_usersettings_set_drop_directories_media_types', { mediaTypes }],
  },
  alwaysOnTop: alwaysOnTop(),
  showShortcut: shortcut('show_main_window_shortcut'),
  alwaysOnTopShortcut: shortcut('toggle_main_window_always_on_top_shortcut'),
};

export async function render(container) {
  const s = Object.fromEntries(Object.entries(specs).map(([name, spec]) => [name, new Setting(spec)]));
  await loadAll(s);
  container.replaceChildren(
    section(
      'settings-main-window-window',
      tagged(checkboxField(s.startShown, 'settings-start-shown'), 'start-shown'),
      tagged(checkboxField(s.alwaysOnTop, 'settings-always-on-top', 'settings-always-on-top-hint'), 'always-on-top'),
    ),
    section(
      'settings-drop',
      tagged(
        selectField(s.dropBehaviour, 'settings-drop-behaviour', [
          { value: 'add', l10n: 'settings-drop-behaviour-add' },
          { value: 'replace', l10n: 'settings-drop-behaviour-replace' },
        ]),
        'drop-behaviour',
      ),
      tagged(
        checkboxField(s.dropDirectories, 'settings-drop-directories', 'settings-drop-directories-hint'),
        'drop-directories',
      ),
      tagged(
        variantField(s.dropDepth, 'settings-drop-depth', {
          variants: [
            { type: 'unlimited', l10n: 'settings-drop-depth-unlimited' },
            {
              type: 'limited',
              key: 'depth',
              l10n: 'settings-drop-depth-limited',
              input: 'number',
              valueLabel: 'settings-drop-depth-levels',
              min: 0,
              max: 100,
              initial: 1,
            },
          ],
        }),
        'drop-depth',
      ),
      tagged(checkListField(s.dropMediaTypes, 'settings-drop-media-types', mediaTypeOptions), 'drop-media-types'),
    ),
    section(
      'settings-shortcuts',
      h('p', { class: 'field-hint muted', l10n: 'settings-shortcuts-hint' }),
      tagged(
        textField(s.showShortcut, 'settings-show-main-window-shortcut', null, { autocomplete: 'off' }),
        'show-shortcut',
      ),
      tagged(
        textField(s.alwaysOnTopShortcut, 'settings-always-on-top-shortcut', null, { autocomplete: 'off' }),
        'always-on-top-shortcut',
      ),
    ),
  );
}
