// A minimal line-based MCP server without dependencies (fast to start):
// one tool, "ping_tool". With the argument "spawn" it also starts a
// grandchild (a sleeping node process) to show that the whole process
// group ends with it; with "mute-calls" it stays alive but never answers a
// tools/call (a hung server); with "handshake-ms=N" it answers its
// handshake only after N ms (a server slow to start).
import { createInterface } from 'node:readline';
import { spawn } from 'node:child_process';

const flags = process.argv.slice(2);
if (flags.includes('spawn')) spawn(process.execPath, ['-e', 'setTimeout(() => {}, 600000)'], { stdio: 'ignore' });
const handshakeMs = Number((flags.find((f) => f.startsWith('handshake-ms=')) ?? '=0').split('=')[1]);
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
createInterface({ input: process.stdin }).on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined || m.method === undefined) return;
  if (m.method === 'initialize') setTimeout(() => send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-11-25', capabilities: { tools: {} }, serverInfo: { name: 'tiny', version: '1' } } }), handshakeMs);
  else if (m.method === 'tools/list') send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'ping_tool', description: 'pong', inputSchema: { type: 'object' } }] } });
  else if (m.method === 'tools/call') { if (!flags.includes('mute-calls')) send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: 'pong' }] } }); }
  else send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
});
