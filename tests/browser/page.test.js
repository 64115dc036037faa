// The settings page in a real browser against the real agent, which runs in
// console mode beside the Quillmere and Tally simulators (agent.js). The
// steps build on each other, as an operator's session would.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { CLIENT_ID, CLIENT_SECRET, COMPANY, missing, startAgentWithSimulators } from './agent.js';
import { launch, openPaused, POLL_MS, resultBox } from './browser.js';

const notReady = missing();

// Until the agent and both simulators are built, the suite reports itself skipped with the reason.
describe('settings page against the agent', { skip: notReady || false }, () => {
  let agent, browser, page;
  const saves = []; // bodies of the page's POST /api/config

  // The access token the simulator hands out: the diagnostics must not carry it.
  const TOKEN = 'tok-browser-page-5e1d7a';

  before(async () => {
    agent = await startAgentWithSimulators();
    const res = await fetch(agent.quillmereURL + '/sim/config', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token: TOKEN }),
    });
    assert.equal(res.status, 200);
    browser = await launch();
    page = await openPaused(browser.context, agent.url);
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/config')) saves.push(r.postDataJSON());
    });
  });
  after(async () => {
    const problems = page?.problems ?? [];
    await browser?.close();
    await agent?.close();
    assert.deepEqual(problems, []);
  });

  const text = (selector) => page.$eval(selector, (el) => el.textContent);
  const value = (name) => page.$eval(`[name="${name}"]`, (el) => el.value);
  const logLines = () => page.$$eval('#log > div', (els) => els.map((el) => el.textContent));
  const savedLines = async () => (await logLines()).filter((l) => l.includes('settings saved from the config UI')).length;

  // Makes the agent log one more line (a save of nothing), lets the page poll,
  // and waits until that line is shown: the status of the same poll has been
  // painted by then.
  async function pollWithNewLine() {
    const before = await savedLines();
    await agent.api('POST', '/api/config', {});
    await page.clock.runFor(POLL_MS);
    await page.waitForFunction((n) => [...document.querySelectorAll('#log > div')]
      .filter((el) => el.textContent.includes('settings saved from the config UI')).length > n, before);
  }

  async function pressTest(which) {
    await page.click(`#test-${which}`);
    await page.waitForFunction((id) => document.getElementById(id).getAttribute('aria-busy') !== 'true', `test-${which}`, { timeout: 60000 });
    return resultBox(page, which);
  }

  test('the form fills at load from the stored settings', async () => {
    const stored = JSON.parse(readFileSync(agent.configPath, 'utf8'));
    assert.equal(await value('server_url'), stored.server.base_url);
    assert.equal(await value('client_id'), CLIENT_ID);
    assert.equal(await value('tally_host'), '127.0.0.1');
    assert.equal(await value('tally_port'), String(stored.tally.port));
    assert.equal(await value('tally_timeout_ms'), '15000');
    assert.equal(await value('tally_encoding'), 'utf16le');
    assert.equal(await page.$eval('[name=client_secret]', (el) => el.placeholder), 'not set');
    assert.match(await text('#secret-note'), /^Will be stored using .+\.$/);
    assert.equal(await text('#config-path'), 'Settings file: ' + agent.configPath);
    assert.equal(await text('#server-target'), stored.server.base_url);
    assert.equal(await text('#tally-target'), `127.0.0.1:${stored.tally.port}`);
    // No secret yet: the relay waits for settings.
    assert.equal(await text('#summary'), 'Not configured yet — open Settings');
    assert.equal(await page.$eval('#dot', (el) => el.className), 'dot warn');
    assert.match(await text('#version'), /^v\d/);
  });

  test('a save round-trips, and an empty secret field sends no secret', async () => {
    await page.fill('[name=client_secret]', CLIENT_SECRET);
    await page.fill('[name=tally_timeout_ms]', '20000');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
    assert.equal(saves.at(-1).client_secret, CLIENT_SECRET);
    assert.equal(await value('client_secret'), '');
    assert.equal(await page.$eval('[name=client_secret]', (el) => el.placeholder), '•••••••• stored — leave blank to keep');
    assert.match(await text('#secret-note'), /^Stored using .+\.$/);
    const view = await agent.api('GET', '/api/config');
    assert.equal(view.tally_timeout_ms, 20000);
    assert.equal(view.has_client_secret, true);
    const file = readFileSync(agent.configPath, 'utf8');
    assert.equal(JSON.parse(file).tally.timeout_ms, 20000);
    assert.ok(!file.includes(CLIENT_SECRET), 'the secret is stored sealed');

    await page.fill('[name=tally_host]', '  127.0.0.1  ');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
    assert.equal('client_secret' in saves.at(-1), false);
    assert.equal(saves.at(-1).tally_host, '127.0.0.1');
    assert.equal((await agent.api('GET', '/api/config')).has_client_secret, true);

    // With credentials the relay leaves "unconfigured"; the server accepts
    // them while it holds the first poll open.
    await pollWithNewLine();
    assert.notEqual(await text('#summary'), 'Not configured yet — open Settings');
    assert.notEqual(await page.$eval('#dot', (el) => el.className), 'dot warn');
    for (let i = 0; i < 5 && await text('#summary') !== 'Connected — waiting for work'; i++) await pollWithNewLine();
    assert.equal(await text('#summary'), 'Connected — waiting for work');
    assert.equal(await page.$eval('#dot', (el) => el.className), 'dot ok');
    assert.equal(await page.$eval('#setup', (el) => el.hidden), true);
    assert.equal((await resultBox(page, 'server')).text, 'Connected\nCredentials accepted.');
  });

  test('an address without its scheme is refused by the agent beside the field, and nothing changes', async () => {
    const stored = readFileSync(agent.configPath, 'utf8');
    const before = await value('server_url');
    await page.fill('[name=server_url]', 'erp.example.com');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('field-error') !== null);
    const message = 'Add https:// (or http:// for a server without TLS) to the address: https://erp.example.com';
    assert.equal(await text('#field-error'), message);
    assert.equal(await text('#save-note'), 'Not saved: ' + message);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'server_url');
    assert.equal(readFileSync(agent.configPath, 'utf8'), stored);
    await page.fill('[name=server_url]', before);
    assert.equal(await page.$('#field-error'), null);
  });

  test('both tests paint their cards, and a fresh result outlives the next poll', async () => {
    const server = await pressTest('server');
    assert.equal(server.tone, 'ok', server.text);
    assert.match(server.bold, /^Connected( · \d+ ms)?$/);

    const tally = await pressTest('tally');
    assert.equal(tally.tone, 'ok', tally.text);
    assert.match(tally.bold, /^Connected · \d+ compan(y|ies)( · \d+ ms)?$/);
    // The simulator's company name carries markup characters: shown as text.
    assert.ok(tally.text.includes(COMPANY), tally.text);
    assert.equal(await page.$$eval('.injected', (els) => els.length), 0);
    assert.ok(await page.$$eval('[name=tally_company] option', (os, c) => os.some((o) => o.value === c), COMPANY));

    await pollWithNewLine(); // 3 s after the test: the card still holds it
    assert.deepEqual(await resultBox(page, 'tally'), tally);
    await pollWithNewLine(); // 6 s after: the relay's own view again
    assert.doesNotMatch((await resultBox(page, 'tally')).bold, /^Connected · /);
  });

  test("the activity box fills and keeps the reader's scroll position", async () => {
    for (let i = 0; i < 30; i++) await agent.api('POST', '/api/config', {});
    await pollWithNewLine();
    const box = () => page.$eval('#log', (el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight }));
    let b = await box();
    assert.ok(b.end > 0, 'the box scrolls');
    assert.ok(b.top >= b.end - 1, 'it follows the newest line');
    assert.ok((await logLines()).every((l) => /^(\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d (DEBUG|INFO |WARN |ERROR) \S/.test(l)), (await logLines()).join('\n'));
    assert.ok((await logLines()).some((l) => / INFO  Settings saved\.settings saved from the config UI changed=nothing$/.test(l)), 'a sentence, its logged words folded');

    await page.$eval('#log', (el) => { el.scrollTop = 0; });
    await pollWithNewLine();
    assert.equal((await box()).top, 0);

    await page.$eval('#log', (el) => { el.scrollTop = el.scrollHeight; });
    await pollWithNewLine();
    b = await box();
    assert.ok(b.top >= b.end - 1);
  });

  test('"Copy diagnostics" carries no secret, no token and no proxy password', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(agent.url).origin });
    await page.fill('[name=proxy]', 'http://ops:pr0xy-pw@127.0.0.1:9');
    // A new proxy in front of a plain-http server sees what passes: the
    // secret goes through it only when typed again.
    await page.fill('[name=client_secret]', CLIENT_SECRET);
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
    assert.equal(await value('proxy'), 'http://ops:••••••••@127.0.0.1:9');
    await pressTest('server'); // through the refusing proxy: its error is the agent's to scrub

    await page.click('#copy');
    await page.waitForFunction(() => document.getElementById('copy-note').textContent.startsWith('Copied.'));
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.startsWith('Quillmere Tally Agent — diagnostics\n'), copied);
    assert.match(copied, /\nVersion: \d/);
    assert.ok(copied.includes('"proxy": "http://ops:••••••••@127.0.0.1:9"'), copied);
    assert.ok(copied.includes('"has_client_secret": true'), copied);
    assert.match(copied, /INFO  settings saved from the config UI changed=\S*proxy/);
    for (const secret of [CLIENT_SECRET, TOKEN, 'pr0xy-pw', Buffer.from(CLIENT_SECRET).toString('base64')]) {
      assert.equal(copied.includes(secret), false, secret);
    }
    assert.equal((await page.content()).includes('pr0xy-pw'), false);
    await browser.context.clearPermissions();
    await agent.api('POST', '/api/config', { proxy: 'none' });
  });

  test('a stopped agent shows "Agent not responding"; the page recovers when it is back', async () => {
    await agent.stop();
    await page.clock.runFor(POLL_MS);
    await page.waitForFunction(() => document.getElementById('summary').textContent === 'Agent not responding');
    assert.equal(await page.$eval('#dot', (el) => el.className), 'dot bad');

    await agent.start();
    await page.clock.runFor(POLL_MS);
    await page.waitForFunction(() => document.getElementById('summary').textContent !== 'Agent not responding');
    assert.notEqual(await page.$eval('#dot', (el) => el.className), 'dot bad');
  });
});

