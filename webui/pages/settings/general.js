// General settings: how many files run at once, the application's place on
// the desktop, notifications, the language, and removing all data.
import { invoke } from '../../ipc.js';
import { h } from '../../dom.js';
import { Setting, checkboxField, numberField, section, selectField } from '../../form.js';
import { alwaysOnTop, flag, loadAll, mediaTypes, tagged } from './common.js';

// The stored mode arrives as its JSON text in the change event.
function modeOf(value) {
  if (typeof value !== 'string') return undefined;
  try {
    const parsed = JSON.parse(value);
    return typeof parsed === 'string' ? parsed : undefined;
  } catch {
    return value;
  }
}

export const specs = {
  concurrency: (mediaType) => ({
    get: ['feature_usersettings_get_concurrent_jobs', { mediaType }],
    set: (concurrentJobs) => ['feature_usersettings_set_concurrent_jobs', { mediaType, concurrentJobs }],
  }),
  launchAtLogin: flag('launch_on_login_enabled'),
  alwaysOnTop: alwaysOnTop(),
  preventSleep: flag('prevent_app_sleep_enabled'),
  notifications: {
    get: ['feature_medianotifications_get_mode'],
    set: (mode) => ['feature_medianotifications_set_mode', { mode }],
    event: 'usersettings-notifications-on-complete-changed',
    fromEvent: (payload) => modeOf(payload?.mode),
  },
  dockIcon: {
    get: ['feature_dockicon_get_show_dock_icon'],
    set: (showDockIcon) => ['feature_dockicon_set_show_dock_icon', { showDockIcon }],
    event: 'usersettings-dock-icon-changed',
    fromEvent: (payload) => (typeof payload?.enabled === 'boolean' ? payload.enabled : undefined),
  },
  locale: {
    get: ['feature_l10n_get_state'],
    read: (state) => state.locale,
    set: (locale) => ['feature_l10n_set_locale', { locale }],
    event: 'l10n-state-changed',
    fromEvent: (payload) => (typeof payload?.locale === 'string' ? payload.locale : undefined),
  },
};

export const notificationModes = [
  { value: 'never', l10n: 'settings-notifications-never' },
  { value: 'always', l10n: 'settings-notifications-always' },
  { value: 'afterFiveSeconds', l10n: 'settings-notifications-after-five-seconds' },
];

// A locale's name in its own language ("Deutsch"), its code when the
// engine knows no name for it.
export function localeName(code) {
  try {
    const name = new Intl.DisplayNames([code], { type: 'language' }).of(code);
    return name && name !== code ? `${name[0].toLocaleUpperCase(code)}${name.slice(1)} (${code})` : code;
  } catch {
    return code;
  }
}

// Removing everything asks once more in the page before it calls the core.
function removeAllData() {
  const status = h('p', { class: 'field-error', role: 'status' });
  const start = h('button', { type: 'button', l10n: 'settings-remove-all-data-start' });
  const cancel = h('button', { type: 'button', l10n: 'settings-remove-all-data-cancel' });
  const confirm = h('button', { type: 'button', class: 'danger', l10n: 'settings-remove-all-data-confirm' });
  const question = h(
    'div',
    { class: 'confirm-box', role: 'group', 'aria-labelledby': 'remove-all-data-question', hidden: true },
    h('p', { id: 'remove-all-data-question', l10n: 'settings-remove-all-data-question' }),
    h('div', { class: 'confirm-actions' }, confirm, cancel),
  );
  start.addEventListener('click', () => {
    question.hidden = false;
    start.hidden = true;
    cancel.focus();
  });
  cancel.addEventListener('click', () => {
    question.hidden = true;
    start.hidden = false;
    status.textContent = '';
    start.focus();
  });
  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    cancel.disabled = true;
    status.textContent = '';
    try {
      await invoke('feature_settings_remove_all_data_and_quit');
      status.classList.remove('field-error');
      status.append(h('span', { l10n: 'settings-remove-all-data-done' }));
    } catch (error) {
      status.textContent = String(error?.message ?? error);
      confirm.disabled = false;
      cancel.disabled = false;
    }
  });
  return tagged(
    h(
      'section',
      { class: 'form-section' },
      h('h2', { l10n: 'settings-remove-all-data' }),
      h('p', { class: 'field-hint muted', l10n: 'settings-remove-all-data-hint' }),
      start,
      question,
      status,
    ),
    'remove-all-data',
  );
}

export async function render(container) {
  const concurrency = Object.fromEntries(mediaTypes.map((type) => [type, new Setting(specs.concurrency(type))]));
  const settings = {
    launchAtLogin: new Setting(specs.launchAtLogin),
    alwaysOnTop: new Setting(specs.alwaysOnTop),
    preventSleep: new Setting(specs.preventSleep),
    notifications: new Setting(specs.notifications),
    dockIcon: new Setting(specs.dockIcon),
    locale: new Setting(specs.locale),
  };
  const [state] = await Promise.all([
    invoke('feature_l10n_get_state').catch(() => null),
    loadAll(concurrency),
    loadAll(settings),
  ]);
  const locales = Array.isArray(state?.availableLocales) ? state.availableLocales.map(String) : [];
  if (settings.locale.value && !locales.includes(settings.locale.value)) locales.unshift(settings.locale.value);

  container.replaceChildren(
    section(
      'settings-concurrency',
      h('p', { class: 'field-hint muted', l10n: 'settings-concurrency-hint' }),
      mediaTypes.map((type) =>
        tagged(
          numberField(concurrency[type], `media-type-name-${type}`, { min: 1, max: 64 }),
          `concurrency-${type}`,
        ),
      ),
    ),
    section(
      'settings-desktop',
      tagged(checkboxField(settings.launchAtLogin, 'settings-launch-at-login'), 'launch-at-login'),
      tagged(
        checkboxField(settings.alwaysOnTop, 'settings-always-on-top', 'settings-always-on-top-hint'),
        'always-on-top',
      ),
      tagged(
        checkboxField(settings.preventSleep, 'settings-prevent-sleep', 'settings-prevent-sleep-hint'),
        'prevent-sleep',
      ),
      tagged(checkboxField(settings.dockIcon, 'settings-dock-icon'), 'dock-icon'),
    ),
    section(
      'settings-notifications',
      tagged(selectField(settings.notifications, 'settings-notifications-mode', notificationModes), 'notifications'),
    ),
    section(
      'settings-language',
      tagged(
        selectField(
          settings.locale,
          'settings-locale',
          locales.map((code) => ({ value: code, text: localeName(code) })),
        ),
        'locale',
      ),
    ),
    removeAllData(),
  );
}
