// Browser test of the embedded chat page: headless Chromium (Debian's) drives
// the page that the build generated, served by a small scripted server that
// plays /config, /chat, /requests/<id>/cancel and /voice.
//
//   node tests/webui/browser.test.mjs --page build-web/generated/webui/chat.html
//
// TOLVEX_PAGE_URL=http://127.0.0.1:4015/ takes the page bytes from a running
// server instead (the API stays scripted). Exits 77 (skipped) when
// playwright-core or /usr/bin/chromium is missing.
import { existsSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { argValue, artifactsDir, launchBrowser, loadPlaywright, repoRoot } from '../support/browser.mjs';

const playwright = loadPlaywright();

const pagePath = argValue('--page') || path.join(repoRoot, 'build-web/generated/webui/chat.html');
let pageBytes;
if (process.env.TOLVEX_PAGE_URL) {
  const res = await fetch(process.env.TOLVEX_PAGE_URL);
  pageBytes = Buffer.from(await res.arrayBuffer());
} else {
  if (!existsSync(pagePath)) {
    console.error('The generated page ' + pagePath + ' is missing: build test_webui first.');
    process.exit(1);
  }
  pageBytes = readFileSync(pagePath);
}

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { FakeServer } = await import('./fake_server.mjs');

const artifacts = artifactsDir();

const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

let server;
let browser;
let context;

before(async () => {
  server = new FakeServer(pageBytes, path.join(repoRoot, 'web'));
  await server.listen();
  browser = await launchBrowser(playwright, 'tolvex-chat-browser-', {
    // A fake microphone for the voice mode.
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           '--autoplay-policy=no-user-gesture-required'],
    permissions: ['microphone'],
  });
  context = browser.context;
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// Opens the page and waits until the chat view is up. Every request the page
// makes is recorded, and console errors fail the test at the end.
async function openPage() {
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url + '/');
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  return { page, requests, errors };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const status = (page) => page.evaluate(() => {
  const s = document.getElementById('status');
  return { text: s.textContent, state: s.dataset.state, color: getComputedStyle(s).color };
});

async function waitForText(page, sel, want) {
  await page.waitForFunction(
    ([s, w]) => Array.from(document.querySelectorAll(s)).some((e) => e.textContent.includes(w)),
    [sel, want],
    { timeout: 10000 },
  );
}

async function waitIdle(page) {
  await page.waitForFunction(() => !document.getElementById('send-btn').hidden, null, { timeout: 10000 });
}

async function send(page, message) {
  await page.fill('#message-input', message);
  await page.press('#message-input', 'Enter');
}

test('loading: skeleton first, then title, status and mode switch from /config', async () => {
  const gate = server.holdConfig();
  const page = await context.newPage();
  await page.goto(server.url + '/');
  await page.locator('#skeleton').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#chat-view').isVisible(), false);
  await page.screenshot({ path: path.join(artifacts, 'chat-loading.png') });
  gate.release();
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await page.locator('#skeleton').isVisible(), false);
  assert.equal(await text(page, '#title'), 'Test Agent');
  assert.equal((await status(page)).text, 'anthropic / claude-test');
  assert.equal(await page.locator('#mode-switch').isVisible(), true);
  assert.equal((await text(page, '#empty-state')).trim(), 'Start a conversation');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');
  await page.close();
});

test('page load: one request for the page, nothing from other origins; timing', async () => {
  const { page, requests, errors } = await openPage();
  const urls = requests.map((u) => new URL(u));
  assert.ok(urls.every((u) => u.origin === server.url), 'only the serving origin: ' + requests.join(', '));
  assert.deepEqual(urls.map((u) => u.pathname).sort(), ['/', '/config']);
  assert.ok(pageBytes.length < 300 * 1024);
  assert.deepEqual(errors, []);
  await page.close();

  // Figures for the log only: loopback, a shared machine, no assertion.
  const runs = [];
  for (let i = 0; i < 5; i++) {
    const { page: p } = await openPage();
    runs.push(
      await p.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const ready = performance.getEntriesByName('chat-ready')[0];
        return { response: nav.responseEnd, dcl: nav.domContentLoadedEventEnd, ready: ready.startTime };
      }),
    );
    await p.close();
  }
  const median = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[2].toFixed(0);
  const list = (k) => runs.map((r) => r[k].toFixed(0)).join('/');
  console.log(
    `# page: ${pageBytes.length} bytes in one request; over 5 loads (ms, median then each): ` +
      `response end ${median('response')} (${list('response')}), ` +
      `DOMContentLoaded ${median('dcl')} (${list('dcl')}), ` +
      `usable (config read, input focused) ${median('ready')} (${list('ready')}); ` +
      `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`,
  );
});

test('chat: streamed Markdown reply, thread id null then reused, tool lines, summaries', async () => {
  server.chatBodies.length = 0;
  const { page, errors } = await openPage();

  await send(page, 'hello');
  await waitIdle(page);
  const bubble = page.locator('.assistant-bubble').last();
  assert.equal(await bubble.locator('strong').textContent(), 'Hello');
  assert.equal((await bubble.textContent()).trim(), 'Hello there, friend.');
  assert.equal(await text(page, '.user-bubble'), 'hello');
  assert.equal((await status(page)).text, 'anthropic / claude-test');
  assert.equal(server.chatBodies[0].thread_id, null);
  assert.equal(server.chatBodies[0].message, 'hello');
  assert.equal('stream' in server.chatBodies[0], false);

  const gate = server.holdTools();
  await send(page, 'tools');
  await waitForText(page, '.tool-line', 'Calling ping...');
  assert.equal(await page.locator('.tool-line strong').first().textContent(), 'ping');
  const busy = await status(page);
  assert.equal(busy.text, 'Using ping...');
  assert.equal(busy.state, 'tool');
  assert.equal(await page.locator('#stop-btn').isVisible(), true);
  assert.equal(await page.locator('#send-btn').isVisible(), false);
  gate.release();
  await waitIdle(page);
  // Each line keeps its tool's name; the refused call is marked failed, not
  // done.
  const lines = await page.locator('.tool-line').allTextContents();
  assert.deepEqual(lines, [
    '\u2713ping completed: done',
    '\u2713lookup completed: Failed',
    '\u2713lookup completed: Success',
    '\u2713other completed: Completed',
    '\u2713echo completed: ' + 'a'.repeat(50) + '...',
    '\u2713echo completed: short text',
    "\u2717clock_now failed: Error: tool 'clock_now' not found",
  ]);
  const failed = page.locator('.tool-line').last();
  assert.equal(await failed.getAttribute('class'), 'tool-line failed');
  assert.equal(await failed.locator('strong').textContent(), 'clock_now');
  assert.equal(await failed.evaluate((e) => getComputedStyle(e).color), 'rgb(220, 38, 38)');
  assert.equal(await page.locator('.tool-line.done').count(), 6);
  // Text before the tools and after them sit in two bubbles.
  const bubbles = await page.locator('.assistant-bubble').allTextContents();
  assert.deepEqual(bubbles.slice(-2).map((b) => b.trim()), ['Let me check.', 'All done.']);
  assert.equal(server.chatBodies[1].thread_id, 'th-1');
  assert.equal((await status(page)).text, 'anthropic / claude-test');

  await send(page, 'markdown');
  await waitIdle(page);
  const md = page.locator('.assistant-bubble').last();
  assert.equal(await md.locator('h3').textContent(), 'Plan');
  assert.deepEqual(await md.locator('ol > li').allTextContents(), ['Read the config', 'Call ping']);
  assert.equal(await md.locator('pre code').textContent(), 'const x = 1;\n');
  assert.equal(await md.locator('table td').count(), 2);
  const link = md.locator('a');
  assert.equal(await link.getAttribute('href'), 'https://example.org/docs');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(server.chatBodies[2].thread_id, 'th-1');

  await page.screenshot({ path: path.join(artifacts, 'chat.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('stop: posts the cancel and shows the stopped marker', async () => {
  server.cancels.length = 0;
  const { page, errors } = await openPage();
  await send(page, 'long');
  await waitForText(page, '.assistant-bubble', 'Working on it');
  await page.click('#stop-btn');
  await waitIdle(page);
  assert.deepEqual(server.cancels, [{ id: 'req-long', contentType: 'application/json', body: '' }]);
  const bubble = page.locator('.assistant-bubble').last();
  assert.equal(await bubble.locator('em').textContent(), '[Generation stopped]');
  assert.ok(!(await bubble.textContent()).includes('*'));
  const s = await status(page);
  assert.equal(s.text, 'Stopped');
  assert.equal(s.state, 'stopped');
  assert.deepEqual(errors, []);
  await page.close();
});

test('attachments: only images and PDF files, attachment-only message sends only file blocks', async () => {
  server.chatBodies.length = 0;
  const { page, errors } = await openPage();
  // A real picture, drawn by the browser itself.
  const picture = Buffer.from(
    await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 160;
      c.height = 100;
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 160, 100);
      grad.addColorStop(0, '#6366f1');
      grad.addColorStop(1, '#f472b6');
      g.fillStyle = grad;
      g.fillRect(0, 0, 160, 100);
      return c.toDataURL('image/png').split(',')[1];
    }),
    'base64',
  );
  await page.setInputFiles('#file-input', [
    { name: 'pixel.png', mimeType: 'image/png', buffer: PNG_1x1 },
    { name: '<b>report</b>.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 test') },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('skipped') },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#attachments .attachment').length === 2);
  assert.equal(await page.evaluate(() => document.getElementById('file-input').value), '');
  await page.click('#send-btn');
  await waitIdle(page);

  const user = page.locator('.user-bubble').last();
  assert.equal(await user.locator('.user-text').textContent(), '(attached file)');
  assert.equal(await user.locator('img').count(), 1);
  assert.equal(await user.locator('.pdf-name').textContent(), '<b>report</b>.pdf');
  assert.equal(await user.locator('b').count(), 0);
  assert.equal(await page.locator('#attachments').isVisible(), false);

  const body = server.chatBodies[0];
  assert.equal(body.thread_id, null);
  assert.deepEqual(body.message, [
    { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG_1x1.toString('base64') } },
    {
      type: 'document',
      source: { type: 'base64', media_type: 'application/pdf', data: Buffer.from('%PDF-1.4 test').toString('base64') },
    },
  ]);

  // Text plus a file: the text block comes first.
  // Two chosen, the PDF removed again before sending.
  await page.setInputFiles('#file-input', [
    { name: 'picture.png', mimeType: 'image/png', buffer: picture },
    { name: 'extra.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 extra') },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#attachments .attachment').length === 2);
  await page.screenshot({ path: path.join(artifacts, 'chat-pending.png') });
  await page.click('#attachments .attachment.pdf .remove');
  await page.waitForFunction(() => document.querySelectorAll('#attachments .attachment').length === 1);
  await send(page, 'look at this');
  await waitIdle(page);
  assert.deepEqual(server.chatBodies[1].message.map((b) => b.type), ['text', 'image']);
  assert.equal(server.chatBodies[1].message[0].text, 'look at this');
  assert.equal(server.chatBodies[1].message[1].source.data, picture.toString('base64'));
  assert.equal(server.chatBodies[1].thread_id, 'th-1');
  await page.screenshot({ path: path.join(artifacts, 'chat-attachments.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('escaping and sanitising: nothing in a reply, a tool name or user text runs', async () => {
  const { page, errors } = await openPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await send(page, 'xss <img src=x onerror="window.__xss=\'user\'">');
  await waitIdle(page);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await text(page, '.user-bubble .user-text'), 'xss <img src=x onerror="window.__xss=\'user\'">');
  assert.equal(await page.locator('.user-bubble img').count(), 0);
  const bubble = page.locator('.assistant-bubble').last();
  const html = await bubble.innerHTML();
  assert.ok(!/onerror|onload|<script|javascript:/i.test(html), html);
  // The Markdown link survives without its script URL.
  assert.equal(await bubble.locator('a', { hasText: 'click me' }).count(), 1);
  for (const href of await bubble.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')))) {
    assert.ok(href === null || !/^\s*javascript:/i.test(href), String(href));
  }
  // Clicking the links runs nothing either.
  for (const a of await bubble.locator('a').all()) await a.click({ modifiers: [] }).catch(() => {});
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('.tool-line strong').textContent(), '<img src=x onerror=window.__xss=7>');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('stream: an event cut across network chunks (inside a UTF-8 character too) arrives whole', async () => {
  const { page, errors } = await openPage();
  await send(page, 'split');
  await waitIdle(page);
  assert.equal((await page.locator('.assistant-bubble').last().textContent()).trim(), 'Split whole: café ✓ and more');
  assert.equal((await status(page)).text, 'anthropic / claude-test');
  assert.deepEqual(errors, []);
  await page.close();
});

test('errors: an error event and a failing /chat end the exchange; the next message goes at once', async () => {
  const { page, errors } = await openPage();
  await send(page, 'fail-event');
  await waitIdle(page);
  const last = page.locator('.assistant-bubble').last();
  assert.equal(await last.locator('.error-text').textContent(), 'Error: boom <b>happened</b>');
  assert.ok((await last.textContent()).includes('partial'));
  let s = await status(page);
  assert.equal(s.text, 'Error');
  assert.equal(s.state, 'error');

  await send(page, 'fail-empty');
  await waitIdle(page);
  assert.equal(await page.locator('.assistant-bubble').last().locator('.error-text').textContent(), 'Error: Unknown error');

  await send(page, 'http500');
  await waitIdle(page);
  assert.equal(
    await page.locator('.assistant-bubble').last().locator('.error-text').textContent(),
    'Error: internal failure',
  );
  assert.equal((await status(page)).text, 'Error');

  // A provider call tried again: the status line says so until the end.
  await send(page, 'retry');
  await page.waitForFunction(
    () => document.getElementById('status').textContent.includes('trying again in 2s (attempt 2 of 4)'), null,
    { timeout: 10000 });
  assert.equal((await status(page)).state, 'busy');
  await waitIdle(page);
  assert.equal(
    await page.locator('.assistant-bubble').last().locator('.error-text').textContent(),
    'Error: ollama answered 503: overloaded',
  );

  await page.screenshot({ path: path.join(artifacts, 'chat-errors.png') });
  await send(page, 'hello');
  await waitIdle(page);
  assert.equal((await page.locator('.assistant-bubble').last().textContent()).trim(), 'Hello there, friend.');
  assert.equal((await status(page)).text, 'anthropic / claude-test');
  assert.deepEqual(errors, []);
  await page.close();
});

test('with an API key: /config and cancel refused, the page still chats', async () => {
  server.apiKeyMode = true;
  server.cancels.length = 0;
  try {
    const { page, errors } = await openPage();
    assert.equal(await text(page, '#title'), 'Agent Chat');
    assert.equal((await status(page)).text, 'Ready');
    assert.equal(await page.locator('#mode-switch').isVisible(), false);
    await send(page, 'long');
    await waitForText(page, '.assistant-bubble', 'Working on it');
    await page.click('#stop-btn');
    await waitIdle(page);
    assert.equal(server.cancels.length, 1);
    assert.equal((await page.locator('.assistant-bubble').last().textContent()).trim(), 'Working on it and finished.');
    assert.equal((await status(page)).text, 'Ready');
    assert.equal(server.chatKeys.at(-1), null, 'a page without the key sends none: a guest');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    server.apiKeyMode = false;
  }
});

test('owner through the page: the key from ?api_key= is taken once, kept for the tab, sent with each request', async () => {
  server.apiKeyMode = true;
  server.cancels.length = 0;
  server.chatKeys.length = 0;
  server.voiceKeys.length = 0;
  const key = server.apiKey;
  try {
    const page = await context.newPage();
    const requests = [];
    const errors = [];
    const consoleLines = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.goto(server.url + '/?api_key=' + key + '&lang=en#top');
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    // Out of the address bar and the history entry; the rest of the address stays.
    assert.equal(page.url(), server.url + '/?lang=en#top');
    assert.equal(await page.evaluate(() => location.href.includes('api_key')), false);
    // /config answered: the page is an owner's.
    assert.equal(await text(page, '#title'), 'Test Agent');
    assert.equal(await page.locator('#mode-switch').isVisible(), true);

    await send(page, 'hello');
    await waitIdle(page);
    await send(page, 'long');
    await waitForText(page, '.assistant-bubble', 'Working on it');
    await page.click('#stop-btn');
    await waitIdle(page);
    assert.equal((await status(page)).text, 'Stopped', 'the stop is accepted with the key');
    assert.deepEqual(server.chatKeys, [key, key]);

    // The voice socket cannot carry headers: the key goes in its query.
    server.voice.messages.length = 0;
    await page.click('#mode-live');
    await page.click('#voice-start');
    await server.voice.nextMessage((m) => m.type === 'start');
    assert.deepEqual(server.voiceKeys, [key]);
    server.voice.send({ type: 'session_created', data: {} });
    await waitForText(page, '#voice-status', 'Listening...');
    await page.click('#voice-stop');
    await server.voice.clientClosed;
    await page.click('#mode-text');

    // Kept for the tab: a reload is still an owner's, with a clean address.
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    assert.equal(page.url(), server.url + '/?lang=en#top');
    assert.equal(await text(page, '#title'), 'Test Agent');
    await send(page, 'hello');
    await waitIdle(page);
    assert.equal(server.chatKeys.at(-1), key);

    // Only the first address carried the key; nothing kept it beyond the tab.
    assert.ok(requests[0].includes('api_key=' + key));
    assert.deepEqual(requests.slice(1).filter((u) => u.includes(key)), []);
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage) + document.cookie).then((t) => t.includes(key)), false);
    assert.deepEqual(consoleLines.filter((l) => l.includes(key)), []);
    assert.deepEqual(errors, []);
    await page.screenshot({ path: path.join(artifacts, 'chat-owner.png') });

    // Another tab without the key is a guest.
    const other = await context.newPage();
    await other.goto(server.url + '/');
    await other.waitForFunction(() => document.body.dataset.ready === 'true');
    assert.equal(await text(other, '#title'), 'Agent Chat');
    await send(other, 'hello');
    await waitIdle(other);
    assert.equal(server.chatKeys.at(-1), null);
    await other.close();
    await page.close();
  } finally {
    server.apiKeyMode = false;
  }
});

test('the page sources as served from disk under /web/ work the same', async () => {
  server.chatBodies.length = 0;
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What the page fetched and said, shown should the libraries not arrive.
  const trail = [];
  page.on('requestfailed', (r) => trail.push(`failed ${r.url()}: ${r.failure() && r.failure().errorText}`));
  page.on('response', (r) => trail.push(`${r.status()} ${r.url()}`));
  page.on('console', (m) => trail.push(`console ${m.type()}: ${m.text()}`));
  // The page arrives in two pieces, the second (with the held library
  // scripts) after the page's own code has run and read the settings.
  server.pausePageAfter = '<script src="app.js"></script>';
  try {
    await page.goto(server.url + '/web/chat/index.html');
  } finally {
    server.pausePageAfter = null;
  }
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await text(page, '#title'), 'Test Agent');
  try {
    await page.waitForFunction(() => window.marked && window.DOMPurify);
  } catch (e) {
    const scripts = await page.evaluate(() =>
      Array.from(document.scripts).map((s) => `${s.type || 'script'} ${s.getAttribute('src') || '(inline)'}`));
    throw new Error(`${e.message}\nscripts: ${scripts.join(', ')}\ntrail:\n${trail.join('\n')}`);
  }
  await send(page, 'hello');
  await waitIdle(page);
  assert.equal(await page.locator('.assistant-bubble strong').textContent(), 'Hello');
  assert.equal(server.chatBodies[0].thread_id, null);
  assert.deepEqual(errors, []);
  await page.close();
});

test('voice helpers: resampling to 16 kHz and PCM conversions', async () => {
  const { page } = await openPage();
  const r = await page.evaluate(() => {
    const T = window.TolvexChat;
    const ramp = new Float32Array(2048).map((_, i) => i / 2048);
    const at44 = T.resampleTo16k(ramp, 44100);
    const at48 = T.resampleTo16k(ramp, 48000);
    const at16 = T.resampleTo16k(ramp, 16000);
    const short = T.resampleTo16k(new Float32Array([0, 1]), 8000); // ratio 0.5: upsampling
    const pcm = T.floatToPcm16(new Float32Array([-1, 1, 0.5, -0.5, 2, -2, 0]));
    const view = new DataView(pcm.buffer);
    const ints = [];
    for (let i = 0; i < pcm.length / 2; i++) ints.push(view.getInt16(i * 2, true));
    const back = T.pcm16ToFloat(new Uint8Array([0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0xff, 0xff]));
    return {
      len44: at44.length,
      s44: [at44[1], at44[100], at44[742]],
      len48: at48.length,
      s48: [at48[0], at48[1], at48[681]],
      same16: at16.length === 2048 && at16.every((v, i) => v === ramp[i]),
      short: Array.from(short),
      ints,
      firstBytes: [pcm[0], pcm[1], pcm[2], pcm[3]],
      back: Array.from(back),
      b64: T.bytesToBase64(new Uint8Array([1, 2, 3, 250])),
      dur: [T.formatDuration(0), T.formatDuration(9), T.formatDuration(75), T.formatDuration(600)],
    };
  });
  const close = (a, b) => Math.abs(a - b) < 1e-6;
  assert.equal(r.len44, 743); // floor(2048 / 2.75625)
  assert.ok(close(r.s44[0], 2.75625 / 2048) && close(r.s44[1], 275.625 / 2048) && close(r.s44[2], (742 * 2.75625) / 2048));
  assert.equal(r.len48, 682); // floor(2048 / 3)
  assert.ok(close(r.s48[0], 0) && close(r.s48[1], 3 / 2048) && close(r.s48[2], 2043 / 2048));
  assert.ok(r.same16);
  // Upsampling: positions 0, 0.5, 1 (next sample clamped to the last), 1.5.
  assert.deepEqual(r.short, [0, 0.5, 1, 1]);
  assert.deepEqual(r.ints, [-32768, 32767, 16383, -16384, 32767, -32768, 0]);
  assert.deepEqual(r.firstBytes, [0x00, 0x80, 0xff, 0x7f]); // little-endian
  assert.deepEqual(r.back, [-1, 1, 0, -1 / 32768].map((v) => Math.fround(v)));
  assert.equal(r.b64, Buffer.from([1, 2, 3, 250]).toString('base64'));
  assert.deepEqual(r.dur, ['0:00', '0:09', '1:15', '10:00']);
  await page.close();
});

test('voice mode: start message, session, microphone audio, transcript, tool, error, close', async () => {
  server.voice.reset();
  const { page, errors } = await openPage();
  await page.click('#mode-live');
  assert.equal(await page.locator('#chat-view').isVisible(), false);
  assert.equal(await text(page, '#voice-status'), 'Click Start to begin');
  assert.equal(await text(page, '#voice-duration'), '0:00');
  assert.equal(await text(page, '#transcript-empty'), 'Conversation will appear here');
  assert.equal(await page.locator('#live-indicator').isVisible(), false);
  assert.equal(await page.locator('#voice-bars span').count(), 5);

  await page.click('#voice-start');
  const start = await server.voice.nextMessage();
  assert.deepEqual(start, { type: 'start', data: { provider: 'gemini', voice: 'Kore' } });
  assert.equal(await text(page, '#voice-status'), 'Connected, initializing...');

  server.voice.send({ type: 'session_created', session_id: 's1', data: {}, timestamp: Date.now() });
  await waitForText(page, '#voice-status', 'Listening...');
  assert.equal(await page.locator('#live-indicator').isVisible(), true);
  assert.equal(await page.locator('#voice-stop').isVisible(), true);
  assert.equal(await page.locator('#voice-start').isVisible(), false);

  // The fake microphone delivers 2048-sample buffers at the device rate.
  const audio = await server.voice.nextMessage((m) => m.type === 'audio');
  const rate = await page.evaluate(() => new AudioContext().sampleRate);
  assert.equal(audio.data.sample_rate, 16000);
  const bytes = Buffer.from(audio.data.chunk, 'base64');
  assert.equal(bytes.length, Math.floor(2048 / (rate / 16000)) * 2);

  const pcm = Buffer.alloc(4800);
  for (let i = 0; i < 2400; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(i / 10)), i * 2);
  server.voice.send({ type: 'audio_delta', data: { format: 'pcm16', sample_rate: 24000, chunk: pcm.toString('base64') } });
  server.voice.send({ type: 'transcript', data: { role: 'user', content: '<b>hi</b> there', partial: false } });
  server.voice.send({ type: 'transcript', data: { role: 'assistant', content: 'Hello! How can I help?', partial: false } });
  server.voice.send({ type: 'tool_call', data: { id: 'c1', name: 'get_time', input: {} } });
  server.voice.send({ type: 'mystery', data: {} });
  await page.waitForFunction(() => document.querySelectorAll('.transcript-entry').length === 3);
  const entries = await page.locator('.transcript-entry').evaluateAll((es) =>
    es.map((e) => [e.querySelector('.role').className, e.querySelector('.transcript-text').textContent]),
  );
  assert.deepEqual(entries, [
    ['role role-user', '<b>hi</b> there'],
    ['role role-assistant', 'Hello! How can I help?'],
    ['role role-system', 'Using tool: get_time'],
  ]);
  await page.waitForFunction(() => document.getElementById('voice-duration').textContent !== '0:00', null, {
    timeout: 5000,
  });
  await page.screenshot({ path: path.join(artifacts, 'voice.png') });

  server.voice.send({ type: 'error', data: { code: 'x', message: 'upstream failed' } });
  await waitForText(page, '#voice-status', 'Error: upstream failed');

  // The server closes after the error: the call is cleaned up and the
  // reason stays in the status.
  server.voice.closeFromServer();
  await page.locator('#voice-start').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#live-indicator').isVisible(), false);
  assert.equal(await text(page, '#voice-duration'), '0:00');
  assert.equal(await text(page, '#voice-status'), 'Error: upstream failed');

  // A call the server closes without an error is "Disconnected" (the
  // failure of the call before is not carried over).
  await page.click('#voice-start');
  await server.voice.nextMessage((m) => m.type === 'start');
  server.voice.send({ type: 'session_created', data: {} });
  await waitForText(page, '#voice-status', 'Listening...');
  server.voice.closeFromServer();
  await waitForText(page, '#voice-status', 'Disconnected');
  assert.equal(await page.locator('#voice-start').isVisible(), true);

  // A second call, ended with Stop: the page closes the socket.
  await page.click('#voice-start');
  await server.voice.nextMessage((m) => m.type === 'start');
  server.voice.send({ type: 'session_created', data: {} });
  await waitForText(page, '#voice-status', 'Listening...');
  await page.click('#voice-stop');
  await server.voice.clientClosed;
  assert.equal(await text(page, '#voice-status'), 'Disconnected');
  assert.equal(await page.locator('#live-indicator').isVisible(), false);
  assert.equal(await page.locator('#voice-start').isVisible(), true);
  assert.equal(await page.evaluate(() => document.getElementById('voice-bars').classList.contains('active')), false);

  await page.click('#mode-text');
  assert.equal(await page.locator('#chat-view').isVisible(), true);
  assert.deepEqual(errors, []);
  await page.close();
});
