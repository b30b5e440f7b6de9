// The pinned MCP SDK client against a running endpoint: connects over
// streamable HTTP, runs the calls of a JSON file in order and prints one JSON
// object: what the server announced and each call's result or error.
// Usage: node mcp_client.mjs REFERENCE_DIR URL CALLS_FILE
//   CALLS_FILE: [{"call": "listTools"}, {"call": "callTool", "args": [{...}]}, ...]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [reference, url, callsFile] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(reference, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const client = new Client({ name: 'quenlo-tests', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const out = {
  capabilities: client.getServerCapabilities(),
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions(),
  results: [],
};
for (const { call, args = [] } of JSON.parse(readFileSync(callsFile, 'utf8'))) {
  try {
    out.results.push({ ok: await client[call](...args) });
  } catch (e) {
    // McpError prefixes its message with "MCP error <code>: ".
    out.results.push({ error: { code: e.code, message: String(e.message).replace(/^MCP error -?\d+: /, '') } });
  }
}
await client.close();
process.stdout.write(JSON.stringify(out));
