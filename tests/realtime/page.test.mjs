// The chat page's voice mode against a running server whose voice provider
// is the standard pipeline: headless Chromium with a fake microphone opens
// the page at <url>, starts a call, and waits for the spoken turn's
// transcript, the tool line and the agent's answer.
//   node tests/realtime/page.test.mjs <server url>
// Prints {"chunk_bytes": N} (the size of the page's 16 kHz audio chunks) and
// exits 0 on success, 77 when playwright-core or Chromium is missing.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const url = process.argv[2];

let playwright;
try {
  playwright = createRequire(path.join(repoRoot, 'package.json'))('playwright-core');
} catch (e) {
  console.log('skipped: playwright-core is not installed');
  process.exit(77);
}
if (!existsSync(CHROMIUM)) {
  console.log('skipped: ' + CHROMIUM + ' is missing');
  process.exit(77);
}

const userDataDir = mkdtempSync(path.join(tmpdir(), 'tolvex-voice-page-'));
let context;
let failed = false;
try {
  context = await playwright.chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           '--autoplay-policy=no-user-gesture-required'],
    permissions: ['microphone'],
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  await page.waitForSelector('#mode-live', { state: 'visible', timeout: 20000 });
  const rate = await page.evaluate(() => new AudioContext().sampleRate);
  console.log(JSON.stringify({ chunk_bytes: Math.floor(2048 / (rate / 16000)) * 2 }));
  await page.click('#mode-live');
  await page.click('#voice-start');
  await page.waitForFunction(() => document.getElementById('voice-status').textContent === 'Listening...', null,
                             { timeout: 20000 });
  // The fake microphone's audio reaches the recogniser, whose words start a
  // turn through /chat; the answer is spoken back and written out.
  await page.waitForFunction(() => document.querySelectorAll('.transcript-entry').length >= 3, null,
                             { timeout: 60000 });
  await page.waitForFunction(
    () => Array.from(document.querySelectorAll('.transcript-entry .transcript-text'))
      .some((e) => e.textContent === 'Let me look. It is noon now.'),
    null, { timeout: 60000 });
  const entries = await page.locator('.transcript-entry').evaluateAll((es) =>
    es.map((e) => [e.querySelector('.role').className, e.querySelector('.transcript-text').textContent]));
  const want = [
    ['role role-user', 'what time is it'],
    ['role role-system', 'Using tool: get_time'],
    ['role role-assistant', 'Let me look. It is noon now.'],
  ];
  for (const w of want) {
    if (!entries.some((e) => e[0] === w[0] && e[1] === w[1])) {
      console.error('missing transcript entry ' + JSON.stringify(w) + ' in ' + JSON.stringify(entries));
      failed = true;
    }
  }
  await page.click('#voice-stop');
  await page.waitForFunction(() => document.getElementById('voice-status').textContent === 'Disconnected', null,
                             { timeout: 20000 });
  if (errors.length) {
    console.error('page errors: ' + JSON.stringify(errors));
    failed = true;
  }
} catch (e) {
  console.error(String(e && e.stack || e));
  failed = true;
} finally {
  if (context) await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
