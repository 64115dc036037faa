// Captures the settings page in the light and the dark theme.
//
//   node screenshots.js OUT_DIR [URL]    writes OUT_DIR/settings-light.png and settings-dark.png
//   node screenshots.js OUT_DIR --states one picture per state of the page (docs/screenshots/)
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
          await page.waitForFunction((id) => document.getElementById(id).getAttribute('aria-busy') !== 'true', `test-${which}`);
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

// The page in each state an operator meets, from the stand-in console, into
// outDir/<name>.png: first run, connected, retrying with its countdown, a
// problem with a failed save, Tally not answering while connected, a save
// refused beside its field, a test running over unsaved changes, the agent
// not answering, dark, and 320 px wide.
export async function stateScreenshots(outDir) {
  mkdirSync(outDir, { recursive: true });
  const browser = await launch();
  const files = [];
  const iso = (msFromNow) => new Date(Date.now() + msFromNow).toISOString();
  const states = [
    ['first-run', {}, (st) => {
      Object.assign(st.config, { server_url: '', client_id: '', has_client_secret: false, tally_company: '' });
      st.status = {
        state: 'unconfigured', version: '0.2.0', summary: 'Not configured yet — open Settings',
        server: { ok: false, base_url: '', client_id: '', duration_ms: 0, message: 'Not configured: server URL is not set; client id is not set; client secret is not set', hint: 'Open Settings and fill in the Quillmere server URL and credentials.' },
        tally: { ok: false }, counts: { answered: 0, not_sent: 0, unknown: 0, polls: 0 },
        server_checked_at: iso(-5000), settings_changed_at: iso(-6000),
      };
      st.startedAt = iso(-6000);
      st.entries = st.entries.slice(0, 3);
    }],
    ['connected', {}, () => {}],
    ['retrying', {}, (st) => {
      Object.assign(st.status, {
        state: 'degraded', summary: 'Cannot reach Quillmere: connection refused', last_error: 'Cannot reach Quillmere: connection refused',
        server: { ok: false, base_url: st.config.server_url, client_id: st.config.client_id, duration_ms: 0, message: 'Cannot reach Quillmere: connection refused' },
        backoff_until: iso(23000), server_checked_at: iso(-1000), last_poll_at: iso(-65000),
      });
    }],
    ['problem', {}, (st) => {
      st.problems = [{ kind: 'secret', message: 'The stored client secret cannot be opened (sealing key not found).', action: 'Enter the client secret again and save.' }];
      Object.assign(st.status, { state: 'connecting', summary: 'Connecting to Quillmere…', server: { ok: false, base_url: '', client_id: '', duration_ms: 0 } });
      delete st.status.signed_in_at;
      st.failures['POST /api/config'] = { status: 500, body: { error: 'could not save settings: write config.json: no space left on device' } };
    }, async (page) => {
      await page.fill('[name=tally_timeout_ms]', '60000');
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('save-note').classList.contains('error'));
    }],
    ['tally-down', {}, (st) => {
      Object.assign(st.status, {
        summary: 'Connected to Quillmere — Tally not answering since 14:05:12', tally_down_since: iso(-600000),
        tally: { ok: false, message: 'Could not reach Tally: Could not connect to Tally at 127.0.0.1:9000.', hint: 'Check that Tally Prime is running with a company loaded.' },
        last_rpc: { id: 'rpc_1843', outcome: 'not_sent', elapsed_ms: 3, at: iso(-60000), error: 'Could not connect to Tally at 127.0.0.1:9000.', delivery: 'delivered', tally: '127.0.0.1:9000' },
      });
    }],
    ['field-error', {}, (st) => {
      st.failures['POST /api/config'] = { status: 400, body: { error: 'Add https:// (or http:// for a server without TLS) to the address: https://erp-server:8443', field: 'server_url' } };
    }, async (page) => {
      await page.fill('[name=server_url]', 'erp-server:8443');
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('field-error') !== null);
    }],
    ['test-running', {}, (st) => { st.testDelayMs = 60000; }, async (page) => {
      await page.fill('[name=tally_port]', '9100');
      await page.click('#test-tally');
      await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') === 'true');
    }],
    ['not-responding', {}, () => {}, async (page, stub) => {
      await stub.stop();
      await page.waitForFunction(() => document.getElementById('summary').textContent === 'Agent not responding', null, { timeout: 10000 });
    }],
    ['dark', { colorScheme: 'dark' }, () => {}, async (page) => {
      await page.click('#log details >> nth=1');
    }],
    ['narrow', { width: 320, colorScheme: 'dark' }, () => {}],
  ];
  try {
    for (const [name, view, setUp, act] of states) {
      const stub = await startStub();
      try {
        // The sample's summary names the time of its last request.
        const at = new Date(stub.state.status.last_rpc.at);
        stub.state.status.summary = 'Connected — last request ' +
          [at.getHours(), at.getMinutes(), at.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
        setUp(stub.state);
        const page = await openPage(browser.context, stub.url, { colorScheme: 'light', width: 1000, height: 800, ...view });
        await page.waitForFunction(() => document.getElementById('summary').textContent !== 'Loading…');
        if (act) await act(page, stub);
        await page.evaluate(() => window.scrollTo(0, 0)); // the sticky header at the top, where it belongs
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.fonts.ready);
        const file = join(outDir, `${name}.png`);
        await page.screenshot({ path: file, fullPage: true });
        files.push(file);
        if (page.problems.some((p) => !p.includes('Failed to load resource'))) throw new Error(page.problems.join('\n'));
        await page.close();
      } finally {
        await stub.stop();
      }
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
  if (url === '--states') return stateScreenshots(resolve(out));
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
