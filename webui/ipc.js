// The page's way to the core, and the only module that touches the bridge.
// In a window the shell's bridge, which the page cannot see, listens on this
// document: a call goes out as a "quenlo:invoke" event and comes back as a
// "quenlo:answer" event, and the core's events arrive as "quenlo:event"
// events; each carries one JSON line as its detail. Outside a window (node,
// against the headless socket) a transport of the same lines is installed
// with useTransport.
//
//   import { invoke, listen } from '/ipc.js';
//   const state = await invoke('feature_sharedstate_get_shared_state');
//   const stop = listen('window-title-changed', (payload) => { ... });

let next = 1;
const pending = new Map();
const listeners = new Map();
let send = null;

function received(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message === null || typeof message !== 'object') return;
  if (typeof message.event === 'string') {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(message.payload);
      } catch (error) {
        reportError(error);
      }
    }
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if ('ok' in message) call.resolve(message.ok);
  else call.reject(new Error(typeof message.err === 'string' ? message.err : JSON.stringify(message.err)));
}

// A handler's fault is the page's, not the event's: it is reported and the
// other handlers still run.
function reportError(error) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else console.error(error);
}

// `transport.send(line)` carries one request line; `transport.receive(fn)`
// hands every answer and event line to fn.
export function useTransport(transport) {
  send = (line) => transport.send(line);
  transport.receive(received);
}

if (globalThis.document) {
  document.addEventListener('quenlo:answer', (event) => received(event.detail));
  document.addEventListener('quenlo:event', (event) => received(event.detail));
  send = (line) => document.dispatchEvent(new CustomEvent('quenlo:invoke', { detail: line }));
}

// Resolves with the command's answer; rejects with an Error whose message is
// the failure text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    if (!send) {
      reject(new Error('no transport'));
      return;
    }
    const id = next++;
    pending.set(id, { resolve, reject });
    send(JSON.stringify({ id, cmd, args }));
  });
}

// Calls handler(payload) for every event named `name`; returns what stops it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  const set = listeners.get(name);
  const entry = (payload) => handler(payload);
  set.add(entry);
  return () => set.delete(entry);
}

// The failure text of a rejected call; "command-not-built <name>" is a known
// state of the program, not a fault of the page.
export function isNotBuilt(error) {
  return String(error?.message ?? error).startsWith('command-not-built ');
}
