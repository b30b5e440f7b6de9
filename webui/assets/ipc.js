// The page's way to the core. The shell's bridge, which the page cannot see,
// listens on this document: a call goes out as a "quenlo:invoke" event and
// comes back as a "quenlo:answer" event, and the core's events arrive as
// "quenlo:event" events; each carries JSON text as its detail.
//
//   import { invoke, listen } from '/assets/ipc.js';
//   const state = await invoke('feature_sharedstate_get_shared_state');
//   const stop = listen('window-title-changed', (payload) => { ... });

let next = 1;
const pending = new Map();

document.addEventListener('quenlo:answer', (event) => {
  let answer;
  try {
    answer = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = pending.get(answer.id);
  if (!call) return;
  pending.delete(answer.id);
  if ('ok' in answer) call.resolve(answer.ok);
  else call.reject(new Error(answer.err));
});

// Resolves with the command's answer; rejects with its failure text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('quenlo:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

// Calls handler(payload) for every event named `name`; returns what stops it.
export function listen(name, handler) {
  const heard = (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (message.event === name) handler(message.payload);
  };
  document.addEventListener('quenlo:event', heard);
  return () => document.removeEventListener('quenlo:event', heard);
}
