// The chat page's voice mode when a call cannot start or the voice service
// ends it: the built server runs with voice on ("openai"), headless Chromium
// opens its page, switches to voice mode and presses Start.
//
// - Without OPENAI_API_KEY the server answers with its own "error" message
//   and closes the socket; the page shows the server's reason and keeps it
//   once the socket has closed.
// - Against a fake OpenAI Realtime service that acts as the service says it
//   does: a key it refuses is answered with HTTP 401 and a JSON body whose
//   `error.message` says why, which the page shows; a session the service
//   ends with a normal close (1000) shows "Disconnected".
//
//   node tests/webui/voice_failure.test.mjs --agent build/tolvex-agent
//
// Exits 77 (skipped) when playwright-core, /usr/bin/chromium or the server
// binary is missing.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startAgent } from '../support/agent.mjs';
import { argValue, artifactsDir, launchBrowser, loadPlaywright, repoRoot } from '../support/browser.mjs';

const agentPath = path.resolve(argValue('--agent') || path.join(repoRoot, 'build', 'tolvex-agent'));
const playwright = loadPlaywright([agentPath]);

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { WebSocketServer } = createRequire(path.join(repoRoot, 'package.json'))('ws');

const artifacts = artifactsDir();
const goodKey = 'sk-test-good-0000000000000000';
const badKey = 'sk-test-bad-1111111111111111';

let browser;
let service;
const started = []; // { agent, workDir }

// A fake of the OpenAI Realtime WebSocket service (GET /v1/realtime?model=…,
// "Authorization: Bearer <key>"): a key it does not know gets the API's 401
// answer, an error object whose message says the key is wrong (the key
// shown masked); a known key gets "session.created" at once, and
// "session.updated" for the client's "session.update", after which the
// service ends the session with a normal close.
async function startFakeRealtime() {
  const wss = new WebSocketServer({ noServer: true });
  const server = http.createServer((req, res) => {
    res.writeHead(404).end();
  });
  server.on('upgrade', (req, socket, head) => {
    const auth = req.headers.authorization || '';
    if (!req.url.startsWith('/v1/realtime') || auth !== 'Bearer ' + goodKey) {
      const given = auth.replace(/^Bearer /, '');
      const body = JSON.stringify({
        error: {
          message: 'Incorrect API key provided: ' + given.slice(0, 7) + '*'.repeat(12) + given.slice(-4) +
            '. You can find your API key at https://platform.openai.com/account/api-keys.',
          type: 'invalid_request_error',
          param: null,
          code: 'invalid_api_key',
        },
      });
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: ' +
        Buffer.byteLength(body) + '\r\nConnection: close\r\n\r\n' + body);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.send(JSON.stringify({
        type: 'session.created',
        event_id: 'event_1',
        session: { id: 'sess_1', object: 'realtime.session', model: 'gpt-realtime', voice: 'marin' },
      }));
      ws.on('message', (data) => {
        let msg;
        try {
          msg = JSON.parse(String(data));
        } catch {
          return;
        }
        if (msg.type === 'session.update') {
          ws.send(JSON.stringify({ type: 'session.updated', event_id: 'event_2', session: msg.session }));
          ws.close(1000, 'session ended');
        }
      });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'ws://127.0.0.1:' + server.address().port,
    close: () => new Promise((r) => {
      for (const c of wss.clients) c.terminate();
      server.close(r);
    }),
  };
}

// A server with voice on ("openai") in a folder of its own; `setEnv` adds
// the key and the service's address.
async function startVoiceAgent(setEnv = {}) {
  const workDir = mkdtempSync(path.join(tmpdir(), 'tolvex-voice-failure-'));
  writeFileSync(path.join(workDir, 'agent-config.json'),
                JSON.stringify({ agent: { realtime: { enabled: true, provider: 'openai' } } }, null, 2));
  // No provider keys but those given, and no API key: the page is an owner's.
  const agent = await startAgent(agentPath, workDir, { setEnv });
  started.push({ agent, workDir });
  return agent;
}

// Waits until the server's log holds a line matching `re` (the log reaches
// the test in batches, after the page may have seen the socket close). The
// bound only ends a test that would otherwise hang.
async function logLine(agent, re) {
  const end = Date.now() + 30000;
  for (;;) {
    const m = agent.log().match(re);
    if (m) return m[0];
    if (Date.now() > end) assert.fail('no log line matches ' + re + '; log:\n' + agent.log().slice(-4000));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Opens the page of `agent`, starts a voice call and waits until the page has
// handled the socket's close. Returns { page, messages, errors }: the
// server's voice messages and the page's uncaught errors.
async function callUntilClosed(agent) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => received.push(String(f.payload))));
  // Counts the voice sockets whose close the page has handled (after its
  // own close handler has run).
  await page.addInitScript(() => {
    window.voiceClosed = 0;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('close', () => setTimeout(() => { window.voiceClosed += 1; }, 0));
      }
    };
  });
  await page.goto(agent.base + '/');
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  await page.waitForSelector('#mode-live', { state: 'visible', timeout: 20000 });
  await page.click('#mode-live');
  await page.click('#voice-start');
  await page.waitForFunction(() => window.voiceClosed === 1, null, { timeout: 20000 });
  const messages = received.flatMap((t) => t.split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l)));
  return { page, messages, errors };
}

// After a call ended: "Start" is back and "LIVE" gone.
async function assertCallEnded(page) {
  assert.equal(await page.locator('#voice-start').isVisible(), true);
  assert.equal(await page.locator('#live-indicator').isVisible(), false);
}

before(async () => {
  service = await startFakeRealtime();
  browser = await launchBrowser(playwright, 'tolvex-voice-failure-browser-', {
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    permissions: ['microphone'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const { agent, workDir } of started) {
    await agent.stop();
    rmSync(workDir, { recursive: true, force: true });
  }
  if (service) await service.close();
});

test("voice mode without the provider's key shows the server's reason, also after the socket closed", async () => {
  const agent = await startVoiceAgent();
  const { page, messages, errors } = await callUntilClosed(agent);

  // The server's own "error" message: its reason in `error`, the provider.
  const failure = messages.find((m) => m.type === 'error');
  assert.ok(failure, 'the server sent an error message: ' + JSON.stringify(messages));
  assert.equal(failure.data.provider, 'openai');
  assert.match(failure.data.error, /OPENAI_API_KEY/);
  await logLine(agent, /Failed to create openai adapter: .*OPENAI_API_KEY/);

  // The page shows that reason and keeps it once the socket has closed.
  assert.equal(await page.locator('#voice-status').textContent(), 'Error: ' + failure.data.error);
  await assertCallEnded(page);
  await page.screenshot({ path: path.join(artifacts, 'voice-failure.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a key the voice service refuses shows the service's own words, also after the socket closed", async () => {
  const agent = await startVoiceAgent({ OPENAI_API_KEY: badKey, OPENAI_REALTIME_URL: service.url });
  const { page, messages, errors } = await callUntilClosed(agent);

  const failure = messages.find((m) => m.type === 'error');
  assert.ok(failure, 'the server sent an error message: ' + JSON.stringify(messages));
  assert.match(failure.data.error, /\(HTTP 401\): Incorrect API key provided: sk-test\*{12}1111\. /);
  const status = await page.locator('#voice-status').textContent();
  assert.equal(status, 'Error: ' + failure.data.error);
  assert.match(status, /Incorrect API key provided/);
  await assertCallEnded(page);

  // The log gives the status once, with the service's words.
  const line = await logLine(agent, /OpenAI Realtime connection failed: .*/);
  assert.match(line, /websocket: bad handshake \(HTTP 401\): Incorrect API key provided/);
  assert.doesNotMatch(agent.log(), /\(HTTP 401\)[^\n]*\(HTTP 401\)/);
  assert.doesNotMatch(agent.log(), new RegExp(badKey));
  await page.screenshot({ path: path.join(artifacts, 'voice-refused-key.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a session the voice service ends with a normal close shows "Disconnected"', async () => {
  const agent = await startVoiceAgent({ OPENAI_API_KEY: goodKey, OPENAI_REALTIME_URL: service.url });
  const { page, messages, errors } = await callUntilClosed(agent);

  assert.ok(messages.some((m) => m.type === 'session_created'), JSON.stringify(messages));
  assert.deepEqual(messages.filter((m) => m.type === 'error'), []);
  assert.equal(await page.locator('#voice-status').textContent(), 'Disconnected');
  assert.equal(await page.locator('#voice-duration').textContent(), '0:00');
  await assertCallEnded(page);
  await logLine(agent, /Upstream of session \S+ ended; closing the session/);
  assert.deepEqual(errors, []);
  await page.close();
});
