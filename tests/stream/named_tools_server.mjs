// A line-based MCP server without dependencies whose tools are named by its
// arguments (any characters, dots included). Every tool answers with its own
// name and the arguments it received, so a test sees which tool ran.
//   node named_tools_server.mjs read.file list.dir list_dir
import { createInterface } from 'node:readline';

const names = process.argv.slice(2);
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
createInterface({ input: process.stdin }).on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined || m.method === undefined) return;
  if (m.method === 'initialize') {
    send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-11-25', capabilities: { tools: {} }, serverInfo: { name: 'named', version: '1' } } });
  } else if (m.method === 'tools/list') {
    send({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((name) => ({ name, description: 'Tool ' + name, inputSchema: { type: 'object' } })) } });
  } else if (m.method === 'tools/call') {
    const text = 'ran ' + m.params.name + ' with ' + JSON.stringify(m.params.arguments || {});
    send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text }] } });
  } else {
    send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
});
