// A small MCP server for the client's tests: paged tools/list, progress,
// isError results, images, a slow tool that honours cancellation, a reply of
// many megabytes, and requests from the server to the client.
//   node fixture_server.mjs stdio
//   node fixture_server.mjs http [port]   (prints "PORT <n>" once listening on 127.0.0.1;
//                                          a free port unless one is given)
// Over HTTP, a request with a session id this process did not give out is
// answered 404, as the Streamable HTTP transport prescribes (a restarted
// server has forgotten every earlier session), or 400 "No valid session ID
// provided" as many servers answer, when FIXTURE_REFUSAL is 400.
// FIXTURE_TOOLS (a comma-separated list) changes the tool list: "next" (a
// redeployed server) drops get_info and adds new_tool; "growing" adds grow,
// a tool that adds the tool grown and announces that the list changed (over
// HTTP on the server's own stream, which the client opens with a GET).
// Misbehaving servers, each with the tool "counts" ({lists, gets, bytes}:
// tools/list readings, GETs of its own stream, bytes sent on those):
// "flooding" adds flood, a tool that announces a changed tool list `count`
// times, in batches spread over at least `ms` milliseconds (over HTTP once
// the client's own stream is open: none is lost for want of one); "closing"
// answers the GET of its own stream
// 200 and closes it at once; "endless" answers it with one "data:" line that
// never ends.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const mode = process.argv[2] || 'stdio';
const PAGE = 3;
let cancelled = 0;
let running = 0;

const obj = (props = {}, required = []) => ({ type: 'object', properties: props, required });
const TOOLS = [
  { name: 'echo', title: 'Echo Back', description: 'Echoes the text', inputSchema: obj({ text: { type: 'string' } }, ['text']) },
  { name: 'add', description: 'Adds two numbers', inputSchema: obj({ a: { type: 'number' }, b: { type: 'number' } }) },
  { name: 'progress', description: 'Reports progress', inputSchema: obj({ steps: { type: 'number' } }) },
  { name: 'fail', description: 'Always fails', inputSchema: obj() },
  { name: 'image', description: 'Returns an image', inputSchema: obj() },
  { name: 'slow', description: 'Waits', inputSchema: obj({ ms: { type: 'number' } }) },
  { name: 'cancelled_count', description: 'Cancellations seen', inputSchema: obj() },
  { name: 'running_count', description: 'Slow calls running', inputSchema: obj() },
  { name: 'big', description: 'A large reply', inputSchema: obj({ mb: { type: 'number' } }) },
  { name: 'ask_client', description: 'Asks the client things', inputSchema: obj() },
  { name: 'spoof', description: 'Sends a request carrying the id of the call', inputSchema: obj() },
  { name: 'env', description: 'Reads a variable', inputSchema: obj({ name: { type: 'string' } }) },
  { name: 'die', description: 'Exits the process', inputSchema: obj() },
  { name: 'get_info', description: 'Read-only info', inputSchema: obj() },
];
const variants = (process.env.FIXTURE_TOOLS || '').split(',');
if (variants.includes('next')) {
  TOOLS.splice(TOOLS.findIndex((t) => t.name === 'get_info'), 1);
  TOOLS.push({ name: 'new_tool', description: 'Came with the new deployment', inputSchema: obj() });
}
if (variants.includes('growing')) TOOLS.push({ name: 'grow', description: 'Adds the tool grown', inputSchema: obj() });
const misbehaving = ['flooding', 'closing', 'endless'].some((v) => variants.includes(v));
if (variants.includes('flooding')) TOOLS.push({ name: 'flood', description: 'Announces changes', inputSchema: obj({ ms: { type: 'number' } }) });
if (misbehaving) TOOLS.push({ name: 'counts', description: 'What the client made us do', inputSchema: obj() });
const counts = { lists: 0, gets: 0, bytes: 0 };
// Over HTTP, the streams of our own the clients opened with a GET: the
// server's messages go out on them.
const streams = new Set();
const streamOpen = () => [...streams].some((res) => res.headersSent && !res.writableEnded && !res.destroyed);
const toolNames = () => new Set(TOOLS.map((t) => t.name));

const text = (t) => ({ content: [{ type: 'text', text: String(t) }] });
const sleep = (ms, signal) => new Promise((resolve) => {
  if (signal?.aborted) { resolve(true); return; }
  const t = setTimeout(() => resolve(false), ms);
  signal?.addEventListener('abort', () => { clearTimeout(t); resolve(true); });
});

function makeServer() {
  const tools = variants.includes('growing') || misbehaving ? { listChanged: true } : {};
  const server = new Server({ name: 'fixture-server', version: '9.9.9' }, { capabilities: { tools, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor || 0);
    if (start === 0) counts.lists++;
    const page = TOOLS.slice(start, start + PAGE);
    const next = start + PAGE < TOOLS.length ? String(start + PAGE) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments || {};
    if (!toolNames().has(req.params.name)) {
      return { content: [{ type: 'text', text: `Unknown tool: ${req.params.name}` }], isError: true };
    }
    switch (req.params.name) {
      case 'echo': return text(`Echo: ${args.text}`);
      case 'add': return text(JSON.stringify({ sum: Number(args.a) + Number(args.b) }));
      case 'progress': {
        const token = req.params._meta?.progressToken;
        const steps = Number(args.steps || 3);
        await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'starting' } });
        for (let i = 1; i <= steps; i++) {
          if (token !== undefined) {
            await extra.sendNotification({ method: 'notifications/progress', params: { progressToken: token, progress: i, total: steps, message: `step ${i}` } });
          }
          await sleep(5);
        }
        return text('progress done');
      }
      case 'fail': return { content: [{ type: 'image', data: 'AAAA', mimeType: 'image/png' }, { type: 'text', text: 'boom happened' }], isError: true };
      case 'image': return { content: [{ type: 'text', text: 'an image' }, { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' }] };
      case 'slow': {
        running++;
        const aborted = await sleep(Number(args.ms || 10000), extra.signal);
        running--;
        if (aborted) { cancelled++; return text('aborted'); }
        return text('slow done');
      }
      case 'cancelled_count': return text(String(cancelled));
      case 'running_count': return text(String(running));
      case 'big': return text('x'.repeat(Math.floor(Number(args.mb || 1) * 1024 * 1024)));
      case 'ask_client': {
        const out = {};
        const any = z.any();
        try { out.roots = (await server.request({ method: 'roots/list' }, any)).roots; } catch (e) { out.roots_error = e.code ?? String(e); }
        try { out.ping = await server.request({ method: 'ping' }, any); } catch (e) { out.ping_error = e.code ?? String(e); }
        try {
          await server.request({ method: 'sampling/createMessage', params: { messages: [], maxTokens: 1 } }, any);
          out.sampling = 'answered';
        } catch (e) { out.sampling_error = e.code ?? String(e); }
        return text(JSON.stringify(out));
      }
      case 'spoof': {
        process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: extra.requestId, method: 'ping' }) + '\n');
        await sleep(50);
        return text('real result');
      }
      case 'env': return text(process.env[args.name] ?? '<unset>');
      case 'die': setTimeout(() => process.exit(3), 10); return text('dying');
      case 'get_info': return text('info');
      case 'new_tool': return text('new tool here');
      case 'grown': return text('grown here');
      case 'counts': return text(JSON.stringify(counts));
      case 'flood': {
        if (mode !== 'stdio') {
          const until = Date.now() + 60000;
          while (!streamOpen() && Date.now() < until) await sleep(10);
          if (!streamOpen()) return { content: [{ type: 'text', text: 'the client opened no stream of ours' }], isError: true };
        }
        const count = Number(args.count || 1);
        const ms = Number(args.ms || 0);
        const start = Date.now();
        for (let sent = 1; sent <= count; sent++) {
          await server.sendToolListChanged();
          if (sent % 50 !== 0 && sent !== count) continue;
          // Lets the transport write (and the client's readings in), and
          // keeps to the pace: no batch before its share of `ms` has passed.
          const due = start + (ms * sent) / count;
          await (due > Date.now() ? sleep(due - Date.now()) : new Promise((resolve) => setImmediate(resolve)));
        }
        return text(String(count));
      }
      case 'grow': {
        if (!toolNames().has('grown')) TOOLS.push({ name: 'grown', description: 'Added by grow', inputSchema: obj() });
        // As the server's own message: over HTTP on the stream the client
        // keeps open for it (none open: the message is lost).
        await server.sendToolListChanged();
        return text('grew');
      }
      default: return { content: [{ type: 'text', text: `unknown tool ${req.params.name}` }], isError: true };
    }
  });
  return server;
}

// Every reply carries the server's own time for the request in
// result._meta.server_ns (from the parsed request to the reply), so a
// benchmark can tell the client's share from the server's.
function addTiming(transport) {
  const starts = new Map();
  const onmessage = transport.onmessage;
  transport.onmessage = (msg, extra) => {
    if (msg.id !== undefined && msg.method) starts.set(msg.id, process.hrtime.bigint());
    onmessage?.(msg, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (msg, opts) => {
    if (msg.id !== undefined && msg.result && starts.has(msg.id)) {
      msg.result._meta = { ...(msg.result._meta || {}), server_ns: Number(process.hrtime.bigint() - starts.get(msg.id)) };
      starts.delete(msg.id);
    }
    return send(msg, opts);
  };
}

if (mode === 'stdio') {
  const transport = new StdioServerTransport();
  await makeServer().connect(transport);
  addTiming(transport);
} else {
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (req.method === 'GET' && transport) {
      streams.add(res);
      res.on('close', () => streams.delete(res));
    }
    if (req.method === 'GET' && transport && (variants.includes('closing') || variants.includes('endless'))) {
      counts.gets++;
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      if (variants.includes('closing')) { res.end(); return; }
      res.write('data: ');
      const chunk = 'x'.repeat(64 * 1024);
      let open = true;
      res.on('close', () => { open = false; });
      while (open) {
        counts.bytes += chunk.length;
        if (!res.write(chunk)) await new Promise((resolve) => { res.once('drain', resolve); res.once('close', resolve); });
      }
      return;
    }
    if (!transport) {
      if (sid || parsed?.method !== 'initialize') {
        if (process.env.FIXTURE_REFUSAL === '400') {
          res.writeHead(400, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null }));
          return;
        }
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
        return;
      }
      transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => sessions.set(id, transport) });
      await makeServer().connect(transport);
      addTiming(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  httpServer.listen(Number(process.argv[3] || 0), '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
  // Ends with the test that started it (its standard input closes).
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
