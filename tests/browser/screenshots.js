// Captures the settings page in the light and the dark theme.
//
//   node screenshots.js OUT_DIR [URL]    writes OUT_DIR/settings-light.png and settings-dark.png
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CLIENT_SECRET, missing, startAgentWithSimulators } from './agent.js';
import { launch, openPage } from './browser.js';
import { startStub } from './stub-server.js';

// With tested, both Test buttons are pressed first so the cards show test
// results (the company list among them) rather than the relay's own view.
export async function screenshots(url, outDir, { tested = false } = {}) {
  mkdirSync(outDir, { recursive: true });
  const browser = await launch();
  const files = [];
  try {
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPage(browser.context, url, { colorScheme, width: 1100, height: 900 });
      await page.waitForFunction(() => document.getElementById('summary').textContent !== 'Loading…');
      if (tested) {
        for (const which of ['server', 'tally']) {
          await page.click(`#test-${which}`);
          await page.waitForFunction((id) => !document.getElementById(id).disabled, `test-${which}`);
        }
      }
      await page.mouse.move(0, 0); // no hover effect on the last button pressed
      await page.evaluate(() => document.fonts.ready);
      const file = join(outDir, `settings-${colorScheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      files.push(file);
      if (page.problems.length) throw new Error(page.problems.join('\n'));
      await page.close();
    }
  } finally {
    await browser.close();
  }
  return files;
}

// Without a URL: the real agent beside both simulators once they are built
// (agent.js), else the stand-in console (stub-server.js); both Test buttons
// are pressed so the cards show full results.
async function main([out, url]) {
  if (!out) {
    console.error('usage: node screenshots.js OUT_DIR [URL]');
    process.exit(2);
  }
  if (url) return screenshots(url, resolve(out));
  if (!missing()) {
    const agent = await startAgentWithSimulators({ company: 'Sharma Traders 2025-26' });
    try {
      await agent.api('POST', '/api/config', { client_secret: CLIENT_SECRET });
      return await screenshots(agent.url, resolve(out), { tested: true });
    } finally {
      await agent.close();
    }
  }
  console.error(`screenshots: the agent is ${missing()}; using the stand-in console`);
  const stub = await startStub();
  try {
    return await screenshots(stub.url, resolve(out), { tested: true });
  } finally {
    await stub.stop();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const file of await main(process.argv.slice(2))) console.log(file);
}
