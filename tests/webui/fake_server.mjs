// A scripted stand-in for the agent server, enough for the chat page: the page
// at "/", /config, a /chat event stream per scenario (chosen by the message
// text), /requests/<id>/cancel and a minimal /voice WebSocket.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

function event(obj) {
  return 'data: ' + JSON.stringify({ ...obj, timestamp: Date.now() }) + '\n\n';
}

const CONFIG = {
  id: 'agent-1',
  name: 'Test Agent',
  llm: { provider: 'anthropic', model: 'claude-test' },
  realtime: { enabled: true, provider: 'gemini', voice: 'alloy', gemini_voice: 'Kore' },
};

// The server side of one WebSocket connection (text frames only).
class VoiceSocket {
  constructor() {
    this.reset();
  }

  reset() {
    this.socket = null;
    this.messages = [];
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
  }

  attach(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.clientClosed = new Promise((resolve) => (this.onClientClose = resolve));
    socket.on('data', (d) => this.onData(d));
    socket.on('error', () => {});
  }

  onData(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        off = 10;
      }
      const maskOff = off;
      if (masked) off += 4;
      if (b.length < off + len) return;
      const payload = Buffer.from(b.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= b[maskOff + (i % 4)];
      this.buffer = b.subarray(off + len);
      if (opcode === 0x1) this.onMessage(JSON.parse(payload.toString('utf8')));
      else if (opcode === 0x8) {
        this.socket.end();
        this.onClientClose();
      }
    }
  }

  onMessage(msg) {
    const i = this.waiters.findIndex((w) => w.filter(msg));
    if (i >= 0) {
      const [w] = this.waiters.splice(i, 1);
      w.resolve(msg);
    } else {
      this.messages.push(msg);
    }
  }

  // The next client message that passes the filter (earlier ones included).
  nextMessage(filter = () => true, timeoutMs = 10000) {
    const i = this.messages.findIndex(filter);
    if (i >= 0) return Promise.resolve(this.messages.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { filter, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error('no voice message in time')), timeoutMs).unref();
    });
  }

  frame(opcode, payload) {
    const len = payload.length;
    let head;
    if (len < 126) head = Buffer.from([0x80 | opcode, len]);
    else if (len < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | opcode;
      head[1] = 126;
      head.writeUInt16BE(len, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | opcode;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }

  send(msg) {
    this.frame(0x1, Buffer.from(JSON.stringify(msg)));
  }

  closeFromServer() {
    this.frame(0x8, Buffer.from([0x03, 0xe8]));
    this.socket.end();
  }
}

export class FakeServer {
  constructor(pageBytes, webRoot) {
    this.pageBytes = pageBytes;
    this.webRoot = webRoot;
    this.chatBodies = [];
    this.cancels = [];
    // With apiKeyMode on, /config, the stop and /voice want apiKey (in
    // X-API-Key, or in the api_key parameter for the WebSocket); /chat takes
    // anyone and records the key each request carried (null for none).
    this.apiKeyMode = false;
    this.apiKey = 'page-key-9';
    this.chatKeys = [];
    this.voiceKeys = [];
    this.lastCancelRefused = false;
    this.configGate = null;
    this.toolGate = null;
    this.cancelSignal = null;
    this.voice = new VoiceSocket();
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('upgrade', (req, socket) => this.upgrade(req, socket));
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      s.setNoDelay(true);
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  listen() {
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.url = 'http://127.0.0.1:' + this.server.address().port;
        resolve();
      });
    });
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Holds the next /config reply until release().
  holdConfig() {
    const d = deferred();
    this.configGate = d.promise;
    return { release: () => d.resolve() };
  }

  // Holds the "tools" scenario after its first tool call until release().
  holdTools() {
    const d = deferred();
    this.toolGate = d.promise;
    return { release: () => d.resolve() };
  }

  refused(req) {
    return this.apiKeyMode && req.headers['x-api-key'] !== this.apiKey;
  }

  upgrade(req, socket) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/voice' || (this.apiKeyMode && url.searchParams.get('api_key') !== this.apiKey)) {
      socket.destroy();
      return;
    }
    this.voiceKeys.push(url.searchParams.get('api_key'));
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n',
    );
    this.voice.attach(socket);
  }

  async readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return Buffer.concat(chunks).toString('utf8');
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    try {
      if (url.pathname === '/' ) {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(this.pageBytes);
      } else if (url.pathname.startsWith('/web/') && this.webRoot) {
        // The sources as the server's static route hands them out.
        const rel = path.normalize(decodeURIComponent(url.pathname.slice('/web/'.length)));
        const file = path.join(this.webRoot, rel);
        if (rel.startsWith('..') || !existsSync(file)) {
          res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end('404 page not found\n');
          return;
        }
        const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        const bytes = readFileSync(file);
        const cut = this.pausePageAfter ? bytes.indexOf(this.pausePageAfter) : -1;
        if (path.extname(file) === '.html' && cut >= 0) {
          // The page in two pieces, with a pause after the marker: what a
          // slow network does.
          const end = cut + Buffer.byteLength(this.pausePageAfter);
          res.write(bytes.subarray(0, end));
          await new Promise((resolve) => setTimeout(resolve, 500));
          res.end(bytes.subarray(end));
        } else {
          res.end(bytes);
        }
      } else if (url.pathname === '/config' && req.method === 'GET') {
        if (this.configGate) {
          const gate = this.configGate;
          this.configGate = null;
          await gate;
        }
        if (this.refused(req)) {
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: 'Unauthorized' }));
        } else {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(CONFIG));
        }
      } else if (url.pathname.startsWith('/requests/') && url.pathname.endsWith('/cancel') && req.method === 'POST') {
        const id = decodeURIComponent(url.pathname.slice('/requests/'.length, -'/cancel'.length));
        const body = await this.readBody(req);
        this.cancels.push({ id, contentType: req.headers['content-type'], body });
        this.lastCancelRefused = this.refused(req);
        if (this.lastCancelRefused) {
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: 'Unauthorized' }));
        } else {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ status: 'cancelled', request_id: id }));
        }
        if (this.cancelSignal) this.cancelSignal.resolve();
      } else if (url.pathname === '/chat' && req.method === 'POST') {
        const body = JSON.parse(await this.readBody(req));
        this.chatBodies.push(body);
        this.chatKeys.push(req.headers['x-api-key'] || null);
        await this.chat(body, res);
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
      }
    } catch (e) {
      console.error('fake server:', e);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  }

  async chat(body, res) {
    const text = typeof body.message === 'string' ? body.message : '';
    const scenario = Array.isArray(body.message) ? 'files' : text.split(' ')[0];
    if (scenario === 'http500') {
      res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('internal failure\n');
      return;
    }
    const requestId = 'req-' + scenario;
    res.writeHead(200, {
      'Content-Type': 'text/event-stream',
      'Cache-Control': 'no-cache',
      'X-Request-ID': requestId,
      'X-Thread-ID': 'th-1',
    });
    const w = (obj) => res.write(event(obj));
    const open = () => {
      w({ type: 'start', content: '' });
      w({ type: 'thread_id', thread_id: 'th-1' });
      w({ type: 'request_id', request_id: requestId });
    };

    switch (scenario) {
      case 'hello':
        open();
        for (const c of ['**Hello**', ' there, ', 'friend.']) {
          w({ type: 'content', content: c });
          await sleep(10);
        }
        w({ type: 'usage', input_tokens: 10, output_tokens: 5, total_tokens: 15 });
        w({ type: 'stop', content: '' });
        w({ type: 'done', content: '' });
        break;

      case 'tools': {
        open();
        w({ type: 'content', content: 'Let me check.' });
        const calls = [
          ['ping', '{"status":"done"}'],
          ['lookup', '{"success":false}'],
          ['lookup', '{"success":true,"status":null}'],
          ['other', '{"x":1}'],
          ['echo', 'a'.repeat(60)],
          ['echo', 'short text'],
          // A call the server refused: its result is a failure.
          ['clock_now', "Error: tool 'clock_now' not found", true],
        ];
        for (let i = 0; i < calls.length; i++) {
          const [name, result, failed] = calls[i];
          const id = 'toolu_' + i;
          w({ type: 'tool_call', tool_name: name, tool_display_name: name, tool_id: id, content: '' });
          w({ type: 'tool_input_delta', tool_id: id, content: '{}' });
          w({ type: 'tool_use', tool_name: name, tool_display_name: name, tool_id: id, content: '' });
          if (i === 0 && this.toolGate) {
            const gate = this.toolGate;
            this.toolGate = null;
            await gate;
          }
          w({ type: 'tool_result', tool_id: id, content: result, is_error: failed === true });
        }
        w({ type: 'stop', content: '' });
        open();
        w({ type: 'content', content: 'All done.' });
        w({ type: 'stop', content: '' });
        w({ type: 'done', content: '' });
        break;
      }

      case 'long': {
        this.cancelSignal = deferred();
        this.lastCancelRefused = false;
        open();
        w({ type: 'content', content: 'Working on it' });
        await Promise.race([this.cancelSignal.promise, sleep(8000)]);
        this.cancelSignal = null;
        if (this.lastCancelRefused) {
          // The refused stop changed nothing: the reply goes on.
          w({ type: 'content', content: ' and finished.' });
          w({ type: 'done', content: '' });
        } else {
          w({ type: 'cancelled', reason: 'request_cancelled' });
        }
        break;
      }

      case 'markdown':
        open();
        for (const c of [
          '### Plan\n\n1. Read the **config**\n2. Call `ping`\n',
          '\n```js\nconst x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n',
          'See [the docs](https://example.org/docs).',
        ]) {
          w({ type: 'content', content: c });
          await sleep(10);
        }
        w({ type: 'done', content: '' });
        break;

      case 'files':
      case 'look':
        open();
        w({ type: 'content', content: 'Got your files.' });
        w({ type: 'done', content: '' });
        break;

      case 'xss':
        open();
        w({
          type: 'content',
          content:
            'Here: <img src=x onerror="window.__xss=1"> and [click me](javascript:window.__xss=2) ' +
            '<script>window.__xss=3</script> <a href="javascript:window.__xss=5">raw</a> ' +
            '<svg onload="window.__xss=6"></svg> <a href=" JaVaScRiPt:window.__xss=8">spaced</a>',
        });
        w({
          type: 'tool_call',
          tool_name: '<img src=x onerror=window.__xss=7>',
          tool_display_name: 'x',
          tool_id: 't-x',
          content: '',
        });
        w({ type: 'done', content: '' });
        break;

      case 'split': {
        open();
        // One event cut in three network chunks: inside the JSON and inside
        // the two bytes of "é".
        const line = Buffer.from(event({ type: 'content', content: 'Split whole: café ✓' }), 'utf8');
        const e = line.indexOf(Buffer.from('é', 'utf8'));
        const cuts = [0, 20, e + 1, line.length];
        for (let i = 0; i + 1 < cuts.length; i++) {
          res.write(line.subarray(cuts[i], cuts[i + 1]));
          await sleep(60);
        }
        // And a line cut right before its line feed.
        const tail = event({ type: 'content', content: ' and more' });
        res.write(tail.slice(0, tail.length - 2));
        await sleep(60);
        res.write('\n\n');
        w({ type: 'done', content: '' });
        break;
      }

      case 'fail-event':
        open();
        w({ type: 'content', content: 'partial' });
        w({ type: 'error', content: 'boom <b>happened</b>' });
        w({ type: 'content', content: ' never shown' });
        break;

      case 'fail-empty':
        open();
        w({ type: 'error', content: '' });
        break;

      case 'retry':
        // The server waits to try the model provider again, then gives up.
        w({ type: 'tool_stream', event: 'progress', tool_id: '', progress: 0.25,
            content: 'ollama answered 503: overloaded; trying again in 2s (attempt 2 of 4)' });
        await sleep(800);
        w({ type: 'error', content: 'ollama answered 503: overloaded' });
        break;

      default:
        open();
        w({ type: 'content', content: 'You said: ' + text });
        w({ type: 'done', content: '' });
    }
    res.end();
  }
}
