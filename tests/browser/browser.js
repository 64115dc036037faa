// Launching Debian's chromium through playwright-core, and small helpers the
// browser scripts share. No browser is ever downloaded: the executable is the
// system's (CHROMIUM overrides the path).
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Flags that work as root on a machine without internet: no sandbox (root),
// and nothing that phones home, whose refused connections only make noise.
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts chromium with a new empty profile; close() ends it and removes the profile.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'qta-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page in the given colour scheme, with console errors and failed page
// loads collected so a test can insist there were none.
export async function openPage(context, url, { colorScheme = 'light', width = 1100, height = 900 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push('page error: ' + err.message));
  page.on('console', (msg) => { if (msg.type() === 'error') page.problems.push('console: ' + msg.text()); });
  await page.goto(url);
  return page;
}

// A TCP port that was free a moment ago on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const POLL_MS = 3000;

// Opens the page with its clock installed and paused, so that polls and the
// 4-second holds happen only when a test moves time (page.clock.runFor);
// network answers still arrive in real time. The page starts its 3-second
// interval while the clock stands still, so each runFor(POLL_MS) ends with
// exactly one poll. Resolves once the first status has been painted.
export async function openPaused(context, url) {
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push('page error: ' + err.message));
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('summary').textContent !== 'Loading…');
  return page;
}

// What a connection card's result box shows.
export function resultBox(page, which) {
  return page.$eval(`#${which}-result`, (el) => ({
    hidden: el.hidden,
    tone: el.className.replace('result', '').trim(),
    text: el.innerText.trim(),
    bold: el.querySelector('b')?.textContent ?? '',
  }));
}
