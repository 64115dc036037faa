// Captures the settings page in the light and the dark theme.
//
//   node screenshots.js URL [OUT_DIR]     writes OUT_DIR/settings-light.png and settings-dark.png
//
// With --tested, both Test buttons are pressed first so the cards show test
// results (the company list among them) rather than the relay's own view.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launch, openPage } from './browser.js';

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

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const tested = args.includes('--tested');
  const [url, out = 'screenshots'] = args.filter((a) => a !== '--tested');
  if (!url) {
    console.error('usage: node screenshots.js URL [OUT_DIR] [--tested]');
    process.exit(2);
  }
  for (const file of await screenshots(url, resolve(out), { tested })) console.log(file);
}
