// URLs of the core's file proxy. The proxy answers only requests signed with
// this run's secret: the HMAC-SHA256 of
// "timestamp_<t>_secret_<secret>_request_type_<type>[_id_<id>]", in hex.

const encoder = new TextEncoder();

async function hmacHex(secret, message) {
  const key = await crypto.subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, encoder.encode(message)));
  return Array.from(mac, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The URL of a queued file's input, from the core's SharedAppState.
export async function inputFileUrl(shared, fileId, now = Date.now()) {
  const base = String(shared?.fs_proxy_server_url ?? '');
  const secret = String(shared?.fs_proxy_secret ?? '');
  if (!base.startsWith('http://127.0.0.1:')) throw new Error(`file proxy not available: ${base}`);
  const timestamp = String(now);
  const type = 'INPUT_FILE';
  const xxx = await hmacHex(secret, `timestamp_${timestamp}_secret_${secret}_request_type_${type}_id_${fileId}`);
  const query = new URLSearchParams({ request_type: type, id: fileId, timestamp, xxx });
  return `${base}?${query}`;
}
