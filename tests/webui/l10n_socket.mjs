// webui/l10n.js against the headless program, which serves a German web-UI
// translation: start() loads the bootstrap, and after feature_l10n_set_locale
// the same module instance gives the German texts, English for a message the
// German text lacks, and English again after the switch back.
// Usage: node l10n_socket.mjs SOCKET
import assert from 'node:assert/strict';
import { connect, webuiModule } from './socket_transport.mjs';

const ipc = await connect(process.argv[2]);
const l10n = await webuiModule('l10n.js');

// Resolves with the next locale the module changes to.
const changes = [];
l10n.onChange((locale) => changes.shift()?.(locale));
const nextChange = () =>
  new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error('no change of locale came')), 30000);
    changes.push((locale) => {
      clearTimeout(limit);
      resolve(locale);
    });
  });

const shown = () => ({
  locale: l10n.currentLocale(),
  general: l10n.t('settings-page-general'),
  language: l10n.t('settings-language'),
  nav: l10n.attributes('settings-nav'),
  missing: l10n.t('no-such-message'),
});

try {
  await l10n.start();
  assert.deepEqual(l10n.availableLocales(), ['de', 'en']);
  assert.deepEqual(shown(), {
    locale: 'en',
    general: 'General',
    language: 'Language',
    nav: { 'aria-label': 'Settings pages' },
    missing: 'no-such-message',
  });

  let changed = nextChange();
  await ipc.invoke('feature_l10n_set_locale', { locale: 'de' });
  assert.equal(await changed, 'de');
  assert.deepEqual(shown(), {
    locale: 'de',
    general: 'Allgemein',
    language: 'Language',
    nav: { 'aria-label': 'Einstellungsseiten' },
    missing: 'no-such-message',
  });

  changed = nextChange();
  await ipc.invoke('feature_l10n_set_locale', { locale: 'en' });
  assert.equal(await changed, 'en');
  assert.equal(l10n.t('settings-page-general'), 'General');
} finally {
  ipc.close();
}
