// Runs the web UI's modules under node against the headless program: its
// socket speaks the lines the page's bridge speaks, with the window named.
//
//   import { connect } from './socket_transport.mjs';
//   const ipc = await connect(socketPath);         // installs the transport
//   const { invoke } = ipc;                          // webui/ipc.js itself
//   ...
//   ipc.close();
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const webui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../webui');

// A web UI module by its path under webui/ ("ipc.js", "pages/list-model.js").
export function webuiModule(name) {
  return import(pathToFileURL(path.join(webui, name)).href);
}

export async function connect(socketPath, window = 'main') {
  const socket = net.createConnection(socketPath);
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  socket.setEncoding('utf8');
  let receiver = () => {};
  let buffered = '';
  socket.on('data', (chunk) => {
    buffered += chunk;
    for (let nl = buffered.indexOf('\n'); nl >= 0; nl = buffered.indexOf('\n')) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      if (line.trim()) receiver(line);
    }
  });
  const ipc = await webuiModule('ipc.js');
  ipc.useTransport({
    send(line) {
      const request = JSON.parse(line);
      socket.write(JSON.stringify({ ...request, window }) + '\n');
    },
    receive(fn) {
      receiver = fn;
    },
  });
  // Names the window at once, so its events come before the first call.
  socket.write(JSON.stringify({ id: 'attach', window }) + '\n');
  return { ...ipc, close: () => socket.end() };
}
