// Signed URLs of the core's file proxy on 127.0.0.1: the proxy serves a file
// only when the query carries the HMAC-SHA256, under this run's secret, of
// "timestamp_<t>_secret_<secret>_request_type_<type>" and the request's own
// fields (_id_<id>, _index_<i>, _resource_path_<p>), in hex.
import { invoke } from '../ipc.js';

const encoder = new TextEncoder();

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The proxy's URL for `fields` (request_type, then id, index or resource_path
// as the type needs), from the core's SharedAppState.
export async function signedUrl(shared, fields, now = Date.now()) {
  const base = String(shared?.fs_proxy_server_url ?? '');
  const secret = String(shared?.fs_proxy_secret ?? '');
  if (!base.startsWith('http://127.0.0.1:')) throw new Error(`file proxy not available: ${base}`);
  const timestamp = String(now);
  let message = `timestamp_${timestamp}_secret_${secret}_request_type_${fields.request_type}`;
  for (const name of ['id', 'index', 'resource_path']) {
    if (fields[name] !== undefined) message += `_${name}_${fields[name]}`;
  }
  const key = await crypto.subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
  const xxx = hex(await crypto.subtle.sign('HMAC', key, encoder.encode(message)));
  return `${base}?${new URLSearchParams({ ...fields, timestamp, xxx })}`;
}

// The URL of a queued file's input.
export function inputFileUrl(shared, fileId, now = Date.now()) {
  return signedUrl(shared, { request_type: 'INPUT_FILE', id: fileId }, now);
}

let shared = null;

// The shared state, asked once; a failure (no server yet) is not kept, so the
// next caller asks again.
function sharedState() {
  if (!shared) {
    shared = invoke('feature_sharedstate_get_shared_state');
    shared.catch(() => {
      shared = null;
    });
  }
  return shared;
}

export async function thumbnailUrl(fileId) {
  return signedUrl(await sharedState(), { request_type: 'INPUT_FILE_THUMBNAIL', id: fileId });
}
