// Files from outside the window: what a drop asks of the queue, and which
// key presses are a paste.

// The handle-files arguments of a "drag-drop" payload; null when it names
// no file.
export function dropRequest(payload) {
  const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === 'string' && p !== '') : [];
  if (paths.length === 0) return null;
  return {
    files: paths.map((p) => ({ absolutePath: p })),
    source: { type: 'MAIN_WINDOW', alt_pressed: payload.alt_is_pressed === true },
    newFilesMode: 'JUST_ADD',
  };
}

// Text fields keep Ctrl+V for themselves.
function isEditable(target) {
  if (!target || typeof target !== 'object') return false;
  if (target.isContentEditable) return true;
  const tag = String(target.tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

// Ctrl+V, without other modifiers, outside an editable field.
export function isPasteKey(event) {
  return (
    event.ctrlKey === true &&
    !event.altKey &&
    !event.metaKey &&
    !event.shiftKey &&
    String(event.key).toLowerCase() === 'v' &&
    !isEditable(event.target)
  );
}
