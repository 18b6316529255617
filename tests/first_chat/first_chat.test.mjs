// A new user's first chat, followed from the README: the built server is
// started in an empty folder, the curl lines of the README's "A first chat"
// section choose the provider (a fake OpenAI-compatible server stands in for
// Ollama), and headless Chromium opens the chat page and sends a message.
// Then the provider refuses a wrong model name: the page and the captured
// reply show its status and words.
//
//   node tests/first_chat/first_chat.test.mjs --agent build/tolvex-agent
//
// Exits 77 (skipped) when playwright-core, /usr/bin/chromium or the server
// binary is missing.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startAgent } from '../support/agent.mjs';
import { argValue, artifactsDir, launchBrowser, loadPlaywright, repoRoot } from '../support/browser.mjs';

const agentPath = path.resolve(argValue('--agent') || path.join(repoRoot, 'build', 'tolvex-agent'));
const playwright = loadPlaywright([agentPath]);

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const artifacts = artifactsDir();

// ---------------------------------------------------------------------------
// The fake provider: POST /v1/chat/completions. The model "x" does not exist.

const ANSWER = 'Hello from the fake model.';

function startFakeProvider() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'no route ' + req.url } }));
        return;
      }
      const json = JSON.parse(body);
      requests.push(json);
      if (json.model === 'x') {
        res.writeHead(400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: "model 'x' not found" } }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({
        id: 'chatcmpl-1', object: 'chat.completion.chunk', model: json.model,
        choices: [{ index: 0, delta, finish_reason: finish }],
      }) + '\n\n';
      res.write(chunk({ role: 'assistant', content: '' }));
      for (const piece of ['Hello ', 'from the ', 'fake model.']) res.write(chunk({ content: piece }));
      res.write(chunk({}, 'stop'));
      res.write('data: ' + JSON.stringify({ id: 'chatcmpl-1', choices: [],
        usage: { prompt_tokens: 12, completion_tokens: 6, total_tokens: 18 } }) + '\n\n');
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, root: 'http://127.0.0.1:' + server.address().port }));
  });
}

// ---------------------------------------------------------------------------
// The README's commands.

function readmeCurlLines() {
  const text = readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const start = text.indexOf('\n## A first chat');
  assert.ok(start >= 0, 'README.md has a "## A first chat" section');
  const rest = text.slice(start + 1);
  const next = rest.indexOf('\n## ');
  const section = next >= 0 ? rest.slice(0, next) : rest;
  const block = section.match(/```sh\n([\s\S]*?)```/);
  assert.ok(block, 'the section has a sh block');
  const lines = block[1].split('\n').filter((l) => l.startsWith('curl '));
  assert.ok(lines.length > 0, 'the sh block has curl lines');
  return { block: block[1], lines };
}

// ---------------------------------------------------------------------------
// The server, started as `scripts/run` would start it, in an empty folder.

let fake;
let agent;
let base;
let workDir;
let browser;
let context;

before(async () => {
  fake = await startFakeProvider();
  workDir = mkdtempSync(path.join(tmpdir(), 'tolvex-first-chat-'));
  // A fresh user: no keys, no API key, no Ollama address in the environment.
  agent = await startAgent(agentPath, workDir, { dropEnv: ['OLLAMA_BASE_URL'] });
  base = agent.base;

  browser = await launchBrowser(playwright, 'tolvex-first-chat-browser-');
  context = browser.context;
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (fake) await new Promise((r) => fake.server.close(r));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// Opens the chat page and waits until it is ready.
async function openPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + '/');
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  return { page, errors };
}

async function send(page, message) {
  await page.fill('#message-input', message);
  await page.press('#message-input', 'Enter');
}

test("the README's three steps end with an answer in the page", async () => {
  const { block, lines } = readmeCurlLines();
  assert.match(block, /scripts\/run/, 'step 1 starts the server with scripts/run');
  assert.match(block, /http:\/\/localhost:4015\//, 'step 3 opens the page');
  for (const line of lines) {
    const cmd = line.replaceAll('http://localhost:4015', base).replaceAll('http://localhost:11434', fake.root);
    const out = execFileSync('sh', ['-c', cmd], { encoding: 'utf8', timeout: 20000 });
    const reply = JSON.parse(out);
    assert.equal(reply.success, true, 'the README command is accepted: ' + out);
  }
  const cfg = await (await fetch(base + '/config')).json();
  assert.equal(cfg.llm.provider, 'ollama');

  const { page, errors } = await openPage();
  assert.equal(await page.locator('#status').textContent(), 'ollama / ' + cfg.llm.model);
  await send(page, 'Hello?');
  await page.waitForFunction(
    (want) => Array.from(document.querySelectorAll('.assistant-bubble')).some((e) => e.textContent.includes(want)),
    ANSWER, { timeout: 20000 });
  await page.waitForFunction(() => !document.getElementById('send-btn').hidden, null, { timeout: 20000 });
  assert.equal(await page.locator('#status').textContent(), 'ollama / ' + cfg.llm.model);
  await page.screenshot({ path: path.join(artifacts, 'first-chat-answer.png') });
  assert.deepEqual(errors, []);
  await page.close();

  // The provider was asked as configured: the README's model, streaming.
  const asked = fake.requests.at(-1);
  assert.equal(asked.model, cfg.llm.model);
  assert.equal(asked.stream, true);
  assert.equal(asked.messages.at(-1).content, 'Hello?');
});

test("a provider's refusal reaches the page and the captured reply in its own words", async () => {
  const set = await fetch(base + '/config', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ llm: { model: 'x' } }),
  });
  assert.equal(set.status, 200);

  const { page, errors } = await openPage();
  await send(page, 'Hello again?');
  await page.waitForSelector('.error-text', { timeout: 20000 });
  const shown = await page.locator('.error-text').first().textContent();
  assert.match(shown, /model 'x' not found/);
  assert.match(shown, /400/);
  assert.doesNotMatch(shown, /Error processing chat request/);
  assert.equal(await page.locator('#status').textContent(), 'Error');
  await page.screenshot({ path: path.join(artifacts, 'first-chat-provider-error.png') });
  assert.deepEqual(errors, []);
  await page.close();

  const res = await fetch(base + '/chat', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ message: 'And now?', stream: false }),
  });
  const reply = await res.json();
  assert.equal(reply.success, false);
  assert.match(reply.error, /400/);
  assert.match(reply.error, /model 'x' not found/);
});
