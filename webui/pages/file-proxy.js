// Signed URLs of the core's file proxy on 127.0.0.1: the proxy serves a file
// only when the query carries the HMAC-SHA256, under the secret it shares
// with this page, of the query's own fields.
import { invoke } from '../ipc.js';

let endpoint = null;

async function proxy() {
  if (!endpoint) {
    endpoint = invoke('feature_sharedstate_get_shared_state').then(async (state) => {
      const url = String(state?.fs_proxy_server_url ?? '');
      if (!url.startsWith('http://127.0.0.1:')) throw new Error('the file proxy has no local address');
      const key = await crypto.subtle.importKey(
        'raw',
        new TextEncoder().encode(String(state.fs_proxy_secret ?? '')),
        { name: 'HMAC', hash: 'SHA-256' },
        false,
        ['sign'],
      );
      return { url, secret: String(state.fs_proxy_secret ?? ''), key };
    });
    // A failure (no server yet) is not kept: the next row asks again.
    endpoint.catch(() => {
      endpoint = null;
    });
  }
  return endpoint;
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

// fields: request_type and id, index or resource_path as the type needs.
export async function proxyUrl(fields) {
  const { url, secret, key } = await proxy();
  const timestamp = String(Date.now());
  let message = `timestamp_${timestamp}_secret_${secret}_request_type_${fields.request_type}`;
  for (const name of ['id', 'index', 'resource_path']) {
    if (fields[name] !== undefined) message += `_${name}_${fields[name]}`;
  }
  const signature = hex(await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(message)));
  const query = new URLSearchParams({ ...fields, timestamp, xxx: signature });
  return `${url}?${query}`;
}

export function thumbnailUrl(fileId) {
  return proxyUrl({ request_type: 'INPUT_FILE_THUMBNAIL', id: fileId });
}
