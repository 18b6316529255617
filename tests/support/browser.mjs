// The start-up the browser tests share: the repository's paths, the command
// line, playwright-core and Debian's Chromium (a missing one skips the test:
// exit code 77), the artifacts folder, and headless Chromium with a private
// profile.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';
export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The word after `name` on the command line.
export function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

// playwright-core of the repository's node_modules; exits 77 (skipped) when it,
// Chromium or one of the files in `needs` is missing.
export function loadPlaywright(needs = []) {
  let playwright;
  try {
    playwright = createRequire(path.join(repoRoot, 'package.json'))('playwright-core');
  } catch (e) {
    console.log('skipped: playwright-core is not installed (npm ci at the repository root)');
    process.exit(77);
  }
  for (const need of [CHROMIUM, ...needs]) {
    if (!existsSync(need)) {
      console.log('skipped: ' + need + ' is missing');
      process.exit(77);
    }
  }
  return playwright;
}

// test-artifacts/ at the repository root, where screenshots go.
export function artifactsDir() {
  const dir = path.join(repoRoot, 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                      '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium with a fresh profile in the temporary folder (its name
// starts with `profilePrefix`), a 1000x760 viewport, the extra `args` and
// `permissions`. close() ends the browser and removes the profile.
export async function launchBrowser(playwright, profilePrefix, { args = [], permissions } = {}) {
  const userDataDir = mkdtempSync(path.join(tmpdir(), profilePrefix));
  let context;
  try {
    context = await playwright.chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...BROWSER_ARGS, ...args],
      viewport: { width: 1000, height: 760 },
      ...(permissions ? { permissions } : {}),
    });
  } catch (e) {
    rmSync(userDataDir, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
