// The chat page's voice mode when a call cannot start: the built server runs
// with voice on ("openai") and no OPENAI_API_KEY, headless Chromium opens its
// page, switches to voice mode and presses Start. The server answers with
// its own "error" message and closes the socket; the page shows the
// server's reason and keeps it once the socket has closed.
//
//   node tests/webui/voice_failure.test.mjs --agent build/tolvex-agent
//
// Exits 77 (skipped) when playwright-core, /usr/bin/chromium or the server
// binary is missing.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startAgent } from '../support/agent.mjs';
import { argValue, artifactsDir, launchBrowser, loadPlaywright, repoRoot } from '../support/browser.mjs';

const agentPath = path.resolve(argValue('--agent') || path.join(repoRoot, 'build', 'tolvex-agent'));
const playwright = loadPlaywright([agentPath]);

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const artifacts = artifactsDir();

let agent;
let workDir;
let browser;

before(async () => {
  workDir = mkdtempSync(path.join(tmpdir(), 'tolvex-voice-failure-'));
  writeFileSync(path.join(workDir, 'agent-config.json'),
                JSON.stringify({ agent: { realtime: { enabled: true, provider: 'openai' } } }, null, 2));
  // No provider keys (OPENAI_API_KEY among them) and no API key: the page is
  // an owner's, and the voice provider has no key.
  agent = await startAgent(agentPath, workDir);
  browser = await launchBrowser(playwright, 'tolvex-voice-failure-browser-', {
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    permissions: ['microphone'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test("voice mode without the provider's key shows the server's reason, also after the socket closed", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What the server sends on the voice socket.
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

  // The server's own "error" message: its reason in `error`, the provider.
  const messages = received.map((t) => JSON.parse(t));
  const failure = messages.find((m) => m.type === 'error');
  assert.ok(failure, 'the server sent an error message: ' + received.join(' '));
  assert.equal(failure.data.provider, 'openai');
  assert.match(failure.data.error, /OPENAI_API_KEY/);
  assert.match(agent.log(), /Failed to create openai adapter: .*OPENAI_API_KEY/);

  // The page shows that reason and keeps it once the socket has closed.
  assert.equal(await page.locator('#voice-status').textContent(), 'Error: ' + failure.data.error);
  assert.equal(await page.locator('#voice-start').isVisible(), true);
  assert.equal(await page.locator('#live-indicator').isVisible(), false);
  await page.screenshot({ path: path.join(artifacts, 'voice-failure.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
