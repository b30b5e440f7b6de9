// What several settings pages share: the media types, the specs of settings
// that more than one page shows, and loading a page's settings at once.
export const mediaTypes = ['video', 'image', 'gif', 'pdf'];

export const mediaTypeOptions = mediaTypes.map((type) => ({ value: type, l10n: `media-type-name-${type}` }));

// A plain switch of the user settings: get_<name> answers it, set_<name>
// {"enabled"} answers the value stored.
export function flag(name, extra = {}) {
  return {
    get: [`feature_usersettings_get_${name}`],
    set: (enabled) => [`feature_usersettings_set_${name}`, { enabled }],
    ...extra,
  };
}

export const alwaysOnTop = () => flag('main_window_always_on_top_enabled');

// Loads every setting of a page together; a failure stays on its setting.
export async function loadAll(settings) {
  await Promise.all(Object.values(settings).map((s) => s.load()));
}


// A global shortcut: the text the user typed ("Ctrl+Shift+K"); an empty
// field clears it. The core refuses a text it cannot read with its reason.
export function shortcut(name) {
  return {
    get: [`feature_usersettings_get_${name}`],
    set: (text) => [`feature_usersettings_set_${name}`, { shortcut: String(text).trim() === '' ? null : text }],
  };
}

// Marks a field's row so that a page's tests and styles can find it.
export function tagged(el, name) {
  el.dataset.setting = name;
  return el;
}
