// The popover: when it shows and hides by itself, whether a drag needs Alt
// held to show it, and its global shortcut.
import { h } from '../../dom.js';
import { Setting, checkboxField, numberField, section, textField } from '../../form.js';
import { checkSetter } from './available.js';
import { flag, loadAll, shortcut, tagged } from './common.js';

export const specs = {
  autoShow: {
    get: ['feature_usersettings_get_popover_auto_show_enabled'],
    set: (enabled) => ['feature_usersettings_set_popover_auto_show_enabled', { enabled }],
  },
  autoHide: flag('enable_popover_auto_hide'),
  // Stored in milliseconds, shown in seconds.
  autoHideTimeout: {
    get: ['feature_usersettings_get_popover_auto_hide_timeout_ms'],
    read: (ms) => ms / 1000,
    set: (seconds) => ['feature_usersettings_set_popover_auto_hide_timeout_ms', { timeoutMs: Math.round(seconds * 1000) }],
  },
  requireAlt: flag('require_option_to_show_dropzone'),
  shortcut: shortcut('show_popover_shortcut'),
};

export async function render(container) {
  const s = Object.fromEntries(Object.entries(specs).map(([name, spec]) => [name, new Setting(spec)]));
  await loadAll(s);
  await checkSetter(s.autoShow);
  container.replaceChildren(
    section(
      'settings-popover-behaviour',
      tagged(checkboxField(s.autoShow, 'settings-popover-auto-show', 'settings-popover-auto-show-hint'), 'auto-show'),
      tagged(checkboxField(s.autoHide, 'settings-popover-auto-hide'), 'auto-hide'),
      tagged(
        numberField(s.autoHideTimeout, 'settings-popover-auto-hide-timeout', { min: 0.5, max: 600, step: 0.5 }),
        'auto-hide-timeout',
      ),
      tagged(checkboxField(s.requireAlt, 'settings-popover-require-alt', 'settings-popover-require-alt-hint'), 'require-alt'),
    ),
    section(
      'settings-shortcuts',
      h('p', { class: 'field-hint muted', l10n: 'settings-shortcuts-hint' }),
      tagged(textField(s.shortcut, 'settings-popover-shortcut', null, { autocomplete: 'off' }), 'popover-shortcut'),
    ),
  );
}
