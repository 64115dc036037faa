// The page's behaviour against the stand-in console (stub-server.js): the
// painting rules, holds and escaping that the real agent cannot easily be
// made to show on demand. page.test.js runs the page against the real agent.
import assert from 'node:assert/strict';
import { after, before, beforeEach, afterEach, test } from 'node:test';
import { launch, openPaused, POLL_MS, resultBox } from './browser.js';
import { startStub } from './stub-server.js';

let browser, stub, page;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
beforeEach(async () => { stub = await startStub(); });
afterEach(async () => {
  const problems = page?.problems ?? [];
  await page?.close();
  page = undefined;
  await stub.stop();
  assert.deepEqual(problems, []);
});

// Lets one poll run and waits until its status has been painted: every poll
// bumps the version, which the header shows.
let pollMark = 0;
async function nextPoll() {
  const mark = `9.${++pollMark}`;
  stub.state.status.version = mark;
  await page.clock.runFor(POLL_MS);
  await page.waitForFunction((v) => document.getElementById('version').textContent === v, 'v' + mark);
}

const text = (selector) => page.$eval(selector, (el) => el.textContent);
const value = (name) => page.$eval(`[name="${name}"]`, (el) => el.value);
const options = (name) => page.$$eval(`[name="${name}"] option`, (os) => os.map((o) => [o.value, o.text]));

test('the form and header fill at load; every request says application/json', async () => {
  const types = [];
  const context = browser.context;
  const listener = (r) => { if (r.url().includes('/api/')) types.push(r.headers()['content-type']); };
  context.on('request', listener);
  page = await openPaused(context, stub.url);
  context.off('request', listener);

  assert.ok(types.length >= 3);
  assert.ok(types.every((t) => t === 'application/json'), types.join());
  assert.equal(await text('#summary'), 'Connected — last request 14:03:09');
  assert.equal(await page.$eval('#dot', (el) => el.className), 'dot ok');
  assert.equal(await text('#version'), 'v0.2.0');
  assert.equal(await text('#server-target'), 'https://erp.sharma-traders.in');
  assert.equal(await text('#tally-target'), '127.0.0.1:9000');
  assert.equal(await value('server_url'), 'https://erp.sharma-traders.in');
  assert.equal(await value('client_id'), 'ta_7f3c91d2');
  assert.equal(await value('tally_port'), '9000');
  assert.equal(await value('tally_timeout_ms'), '180000');
  // A configured company is offered before any Tally test, and selected.
  assert.deepEqual(await options('tally_company'),
    [['', '(whichever company is open in Tally)'], ['Sharma Traders 2025-26', 'Sharma Traders 2025-26']]);
  assert.equal(await value('tally_company'), 'Sharma Traders 2025-26');
  assert.equal(await page.$eval('[name=client_secret]', (el) => el.placeholder), '•••••••• stored — leave blank to keep');
  assert.equal(await text('#secret-note'), 'Stored using Windows DPAPI (machine scope).');
  assert.equal(await text('#config-path'), 'Settings file: C:\\ProgramData\\QuillmereTallyAgent\\config.json');
  assert.deepEqual(await resultBox(page, 'server'), { hidden: false, tone: 'ok', text: 'Connected\nCredentials accepted.', bold: 'Connected' });
  assert.deepEqual(await resultBox(page, 'tally'), { hidden: false, tone: 'ok', text: 'Tally answered in 412 ms', bold: 'Tally answered in 412 ms' });
});

test('missing values fall back to their defaults', async () => {
  stub.state.config = { has_client_secret: false, secret_storage: 'test sealer' };
  stub.state.status = { state: 'connecting', counts: {} };
  page = await openPaused(browser.context, stub.url);
  assert.equal(await text('#summary'), 'connecting');
  assert.equal(await text('#version'), '');
  assert.equal(await text('#server-target'), 'no server configured');
  assert.equal(await text('#tally-target'), 'localhost:9000');
  assert.deepEqual(
    [await value('tally_port'), await value('tally_encoding'), await value('tally_timeout_ms'), await value('tally_company')],
    ['9000', 'utf16le', '180000', '']);
  assert.equal(await page.$eval('[name=client_secret]', (el) => el.placeholder), 'not set');
  assert.equal(await text('#secret-note'), 'Will be stored using test sealer.');
  assert.equal((await resultBox(page, 'server')).hidden, true);
  assert.equal((await resultBox(page, 'tally')).text, 'No request from Quillmere yet. Press Test to check the connection.');
});

test('the state dot follows the relay state', async () => {
  page = await openPaused(browser.context, stub.url);
  const cases = [
    ['unconfigured', 'dot warn'], ['connecting', 'dot busy'], ['syncing', 'dot busy'],
    ['idle', 'dot ok'], ['degraded', 'dot bad'], ['restarting', 'dot '], ['constructor', 'dot '],
  ];
  for (const [state, dot] of cases) {
    Object.assign(stub.state.status, { state, summary: '' });
    await nextPoll();
    assert.equal(await page.$eval('#dot', (el) => el.className), dot, state);
    assert.equal(await text('#summary'), state);
  }
  const pulse = await page.$eval('#dot', (el) => getComputedStyle(el, '::before').animationDuration);
  assert.equal(pulse, '0s'); // only the busy dot pulses
  stub.state.status.state = 'syncing';
  await nextPoll();
  assert.equal(await page.$eval('#dot', (el) => getComputedStyle(el, '::before').animationDuration), '1.1s');
});

test('a result that did not reach Quillmere is no all-clear, and the last request says so', async () => {
  page = await openPaused(browser.context, stub.url);
  const cases = [
    ['delivered', 'dot ok', ''],
    ['settled', 'dot ok', ''],
    ['not_delivered', 'dot warn', 'result not delivered'],
    ['unconfirmed', 'dot warn', 'result not confirmed by Quillmere'],
    ['refused', 'dot warn', 'result refused by Quillmere'],
  ];
  for (const [delivery, dot, words] of cases) {
    stub.state.status.state = 'idle';
    stub.state.status.summary = 'summary for ' + delivery;
    stub.state.status.last_rpc.delivery = delivery;
    await nextPoll();
    assert.equal(await page.$eval('#dot', (el) => el.className), dot, delivery);
    assert.equal(await text('#summary'), 'summary for ' + delivery);
    const facts = await text('#tally-facts');
    if (words) assert.ok(facts.includes(words), facts);
    else assert.ok(!facts.includes('result'), facts);
  }
});

test('Tally not answering turns the connected header amber, from the first miss until it answers', async () => {
  page = await openPaused(browser.context, stub.url);
  const since = new Date(Date.parse(stub.state.status.last_rpc.at) - 60000).toISOString();
  const cases = [
    // state, signed in (first poll still held), tally_down_since, dot, summary
    ['idle', false, since, 'dot warn', 'the agent says so'],
    ['connecting', true, since, 'dot warn', 'Connected to Quillmere — Tally not answering since '],
    ['connecting', true, undefined, 'dot ok', 'Connected — waiting for work'],
    ['degraded', false, since, 'dot bad', 'the agent says so'],
    ['idle', false, undefined, 'dot ok', 'the agent says so'],
  ];
  for (const [state, held, down, dot, summary] of cases) {
    Object.assign(stub.state.status, { state, summary: 'the agent says so', tally_down_since: down });
    stub.state.status.last_rpc.delivery = 'delivered';
    if (held) Object.assign(stub.state.status, { signed_in_at: since, server_checked_at: since });
    else delete stub.state.status.signed_in_at;
    await nextPoll();
    const label = state + (down ? ', Tally down' : '');
    assert.equal(await page.$eval('#dot', (el) => el.className), dot, label);
    assert.ok((await text('#summary')).startsWith(summary), label + ': ' + await text('#summary'));
  }
});

test('the cards paint the relay status records', async () => {
  page = await openPaused(browser.context, stub.url);
  const server = [
    [null, { hidden: true, tone: '', text: '', bold: '' }],
    [{ ok: false, base_url: 'u', client_id: '', duration_ms: 0 }, { hidden: true, tone: '', text: '', bold: '' }],
    [{ ok: true, duration_ms: 25, agent_name: 'Accounts PC' },
      { hidden: false, tone: 'ok', text: 'Connected · 25 ms\nRegistered as Accounts PC', bold: 'Connected · 25 ms' }],
    [{ ok: false, message: 'This Quillmere server has no Tally relay yet', not_deployed: true },
      { hidden: false, tone: 'warn', text: 'This Quillmere server has no Tally relay yet\nIf the Server URL was just entered, check it as well: a wrong address answers the same way.', bold: 'This Quillmere server has no Tally relay yet' }],
    [{ ok: false, message: 'Not configured: client id is not set', hint: 'Open Settings.\nThen save.' },
      { hidden: false, tone: 'bad', text: 'Not configured: client id is not set\nOpen Settings.\nThen save.', bold: 'Not configured: client id is not set' }],
  ];
  const tally = [
    [{ ok: false }, { hidden: false, tone: 'neutral', text: 'No request from Quillmere yet. Press Test to check the connection.', bold: '' }],
    [{ ok: true }, { hidden: false, tone: 'ok', text: 'Reachable', bold: 'Reachable' }],
    [{ ok: false, message: 'Could not reach Tally: no answer', hint: 'Is Tally running?\nIs the gateway on?' },
      { hidden: false, tone: 'bad', text: 'Could not reach Tally: no answer\nIs Tally running?\nIs the gateway on?', bold: 'Could not reach Tally: no answer' }],
  ];
  for (const [record, want] of server) {
    stub.state.status.server = record;
    await nextPoll();
    assert.deepEqual(await resultBox(page, 'server'), want, JSON.stringify(record));
  }
  for (const [record, want] of tally) {
    stub.state.status.tally = record;
    await nextPoll();
    assert.deepEqual(await resultBox(page, 'tally'), want, JSON.stringify(record));
  }
});

test('a test result holds its card for 4 s; a failed test does not', async () => {
  page = await openPaused(browser.context, stub.url);
  stub.state.testDelayMs = 500;
  stub.state.serverHealth = {
    ok: false, base_url: 'https://erp.sharma-traders.in', client_id: 'x', duration_ms: 90, not_deployed: true,
    message: 'Server reached, but it has no Tally agent endpoints yet.', hint: 'Not deployed.\nKeep the agent running.',
  };
  await page.click('#test-server');
  assert.deepEqual(await page.$eval('#test-server', (b) => [b.getAttribute('aria-busy'), b.textContent]), ['true', 'Cancel test · 0 s']);
  assert.deepEqual(await resultBox(page, 'server'), { hidden: false, tone: 'neutral', text: 'Contacting…', bold: '' });
  await nextPoll(); // a poll while the test runs leaves "Contacting…"
  assert.equal((await resultBox(page, 'server')).text, 'Contacting…');
  await page.waitForFunction(() => document.getElementById('test-server').getAttribute('aria-busy') !== 'true');
  assert.equal(await text('#test-server'), 'Test connection');
  const tested = { hidden: false, tone: 'warn', text: 'Server reached, but it has no Tally agent endpoints yet.\nNot deployed.\nKeep the agent running.\nIf the Server URL was just entered, check it as well: a wrong address answers the same way.', bold: 'Server reached, but it has no Tally agent endpoints yet.' };
  assert.deepEqual(await resultBox(page, 'server'), tested);

  await nextPoll(); // 3 s after the result: still held
  assert.deepEqual(await resultBox(page, 'server'), tested);
  await nextPoll(); // 6 s after: the relay's view again
  assert.equal((await resultBox(page, 'server')).text, 'Connected\nCredentials accepted.');

  stub.state.failures['POST /api/test-server'] = { status: 500, body: { error: 'checker <crashed>' } };
  await page.click('#test-server');
  await page.waitForFunction(() => document.getElementById('test-server').getAttribute('aria-busy') !== 'true');
  assert.deepEqual(await resultBox(page, 'server'), { hidden: false, tone: 'bad', text: 'checker <crashed>', bold: 'checker <crashed>' });
  await nextPoll();
  assert.equal((await resultBox(page, 'server')).text, 'Connected\nCredentials accepted.');
});

test('a Tally test lists the companies and rebuilds the company choice', async () => {
  page = await openPaused(browser.context, stub.url);
  stub.state.tallyHealth.notes = ['closed 1 unterminated tag', 'dropped 2 control characters'];
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  assert.deepEqual(await resultBox(page, 'tally'), {
    hidden: false, tone: 'ok', bold: 'Connected · 2 companies · 37 ms',
    text: 'Connected · 2 companies · 37 ms\nSharma Traders 2025-26 — open\nSharma Traders 2024-25\n' +
      'XML repairs: closed 1 unterminated tag; dropped 2 control characters',
  });
  const rebuilt = [
    ['', '(whichever company is open in Tally)'],
    ['Sharma Traders 2025-26', 'Sharma Traders 2025-26 — open'],
    ['Sharma Traders 2024-25', 'Sharma Traders 2024-25'],
  ];
  assert.deepEqual(await options('tally_company'), rebuilt);
  assert.equal(await value('tally_company'), 'Sharma Traders 2025-26');

  // The remembered list survives a save, with the saved company selected.
  await page.selectOption('[name=tally_company]', 'Sharma Traders 2024-25');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  assert.deepEqual(await options('tally_company'), rebuilt);
  assert.equal(await value('tally_company'), 'Sharma Traders 2024-25');

  // One company: singular, and a duration of 0 is left out.
  stub.state.tallyHealth = { ok: true, companies: [{ name: 'Solo', is_active: false }], active_company: 'Solo', duration_ms: 0 };
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  assert.equal((await resultBox(page, 'tally')).bold, 'Connected · 1 company');
  assert.equal(await value('tally_company'), ''); // the saved company is no longer offered

  stub.state.tallyHealth = { ok: false, companies: null, duration_ms: 0, message: 'Could not connect to Tally at 127.0.0.1:9000.', hint: 'Start Tally.', kind: 'connection_refused' };
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  // The saved company, no longer offered, left the form with an unsaved change.
  assert.deepEqual(await resultBox(page, 'tally'), {
    hidden: false, tone: 'bad', bold: 'Could not connect to Tally at 127.0.0.1:9000.',
    text: 'Could not connect to Tally at 127.0.0.1:9000.\nStart Tally.\nTested the saved settings — you have unsaved changes.',
  });
  assert.equal((await options('tally_company')).length, 2); // a failed test keeps the choice
});

test('saving sends the trimmed form and a secret only when one is typed', async () => {
  page = await openPaused(browser.context, stub.url);
  const bodies = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config')) bodies.push(r.postDataJSON()); });
  await page.fill('[name=client_id]', '  ta_new  ');
  await page.fill('[name=proxy]', ' none ');
  await page.fill('[name=tally_host]', ' tally-pc ');
  await page.fill('[name=tally_port]', '');
  await page.fill('[name=tally_timeout_ms]', '60000');
  await page.selectOption('[name=tally_encoding]', 'utf8');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  assert.deepEqual(bodies[0], {
    server_url: 'https://erp.sharma-traders.in', client_id: 'ta_new', proxy: 'none', tally_host: 'tally-pc',
    tally_port: 0, tally_encoding: 'utf8', tally_timeout_ms: 60000, tally_company: 'Sharma Traders 2025-26',
  });
  assert.equal(await page.$eval('#save', (b) => b.disabled), false);
  await page.clock.runFor(4000);
  assert.equal(await text('#save-note'), '');

  // A typed secret goes out as typed, and the field empties after the save.
  stub.state.config.has_client_secret = false;
  await page.fill('[name=client_secret]', ' s3cret ');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  assert.equal(bodies[1].client_secret, ' s3cret ');
  assert.equal(await value('client_secret'), '');
  assert.equal(await page.$eval('[name=client_secret]', (el) => el.placeholder), '•••••••• stored — leave blank to keep');

  // Refusals: the agent's error text, or "HTTP" and the status for a plain-text body.
  for (const [failure, note] of [
    [{ status: 500, body: { error: 'could not save settings: disk full' } }, 'Not saved: could not save settings: disk full'],
    [{ status: 415, body: 'expected Content-Type: application/json' }, 'Not saved: HTTP 415'],
  ]) {
    stub.state.failures['POST /api/config'] = failure;
    await page.click('#save');
    await page.waitForFunction((n) => document.getElementById('save-note').textContent === n, note);
  }
  assert.equal(bodies.length, 4);
});

test("the activity box keeps the reader's place and follows the end", async () => {
  stub.state.entries = [];
  page = await openPaused(browser.context, stub.url);
  assert.equal(await text('#log'), 'No activity yet.');

  const entry = (seq) => ({ seq, time: new Date(2026, 0, 5, 9, 7, seq % 60).toISOString(), level: 'INFO', message: `line ${seq}` });
  stub.state.entries = Array.from({ length: 60 }, (_, i) => entry(i + 1));
  await nextPoll();
  const box = () => page.$eval('#log', (el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight, lines: el.children.length }));
  let b = await box();
  assert.ok(b.end > 0 && b.top >= b.end - 1, 'starts at the end');
  assert.ok((await page.$eval('#log', (el) => el.clientHeight)) <= 320);

  await page.$eval('#log', (el) => { el.scrollTop = 40; });
  stub.state.entries.push(entry(61));
  await nextPoll();
  b = await box();
  assert.equal(b.lines, 61);
  assert.equal(b.top, 40, "the reader's place is kept");

  await page.$eval('#log', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight - 6; }); // within 8 px of the end
  stub.state.entries.push(entry(62));
  await nextPoll();
  b = await box();
  assert.ok(b.top >= b.end - 1, 'follows the end');

  // A common event reads as a sentence, its logged form folded beneath;
  // a line of another day carries its date.
  stub.state.entries = [{ seq: 1, time: new Date(2026, 0, 5, 14, 3, 9).toISOString(), level: 'WARN', message: 'poll failed', attrs: { error: 'boom', retry_in: '2s' } }];
  await nextPoll();
  const line = () => page.$eval('#log > div', (el) => ({
    level: el.className, summary: el.querySelector('summary').textContent,
    raw: el.querySelector('.raw').textContent, open: el.querySelector('details').open,
  }));
  assert.deepEqual(await line(), {
    level: 'warn', summary: '2026-01-05 14:03:09 WARN  Could not reach Quillmere: boom — trying again in 2s.',
    raw: 'poll failed error=boom retry_in=2s', open: false,
  });
  await page.click('#log summary');
  stub.state.entries.push({ seq: 2, time: new Date().toISOString(), level: 'INFO', message: 'settings saved from the config UI' });
  await nextPoll();
  assert.equal((await line()).open, true, 'an unfolded line stays unfolded');
  const today = await page.evaluate((iso) => {
    const t = new Date(iso);
    return [t.getHours(), t.getMinutes(), t.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  }, stub.state.entries[1].time);
  assert.deepEqual(await page.$eval('#log > div:last-child', (el) => [el.className, el.querySelector('summary').textContent, el.querySelector('.raw').textContent]),
    ['info', today + ' INFO  Settings saved.', 'settings saved from the config UI']);
});

test('by keyboard the log is one tab stop, arrows move between its lines, and a new line leaves the focus put', async () => {
  const at = (s) => new Date(Date.now() - s * 1000).toISOString();
  const line = (seq) => ({ seq, time: at(100 - seq), level: 'WARN', message: 'poll failed', attrs: { error: 'e' + seq } });
  stub.state.entries = Array.from({ length: 30 }, (_, i) => line(i + 1));
  page = await openPaused(browser.context, stub.url);
  assert.equal(await page.$eval('#log', (el) => el.getAttribute('role')), 'log');
  await page.focus('#log');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'copy', 'past thirty lines in one step');

  await page.focus('#log');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const focused = () => page.evaluate(() => document.activeElement.closest('details')?.dataset.seq);
  assert.equal(await focused(), '2');
  // Lines arrive, the oldest leave the ring: the reader stays on line 2,
  // and the lines shown before are the same nodes, not written again.
  await page.$eval('#log [data-line="2"]', (el) => { el.dataset.mark = 'kept'; });
  stub.state.entries = [...stub.state.entries.slice(1), line(31)];
  await nextPoll();
  assert.equal(await focused(), '2');
  assert.equal(await page.$eval('#log [data-line="2"]', (el) => el.dataset.mark), 'kept');
  assert.equal(await page.$$eval('#log > [data-line]', (els) => els.map((e) => e.dataset.line).join(',')),
    Array.from({ length: 30 }, (_, i) => i + 2).join(','));
  await page.keyboard.press('End');
  assert.equal(await focused(), '31');

  // A poll that changes nothing writes nothing into the live regions.
  await page.evaluate(() => {
    window.rewrites = 0;
    const watch = new MutationObserver((records) => { window.rewrites += records.length; });
    for (const id of ['summary', 'server-result', 'tally-result']) {
      watch.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    }
  });
  await nextPoll();
  await nextPoll();
  assert.equal(await page.evaluate(() => window.rewrites), 0);
});

test('the level filter shows the lines that matter; other events keep their logged words', async () => {
  const at = (s) => new Date(Date.now() - s * 1000).toISOString();
  stub.state.entries = [
    { seq: 1, time: at(50), level: 'DEBUG', message: 'could not write response' },
    { seq: 2, time: at(40), level: 'INFO', message: 'relayed a request', attrs: { rpc: 'r1', outcome: 'not_sent', status: '0', ms: '3', error: 'connection refused' } },
    { seq: 3, time: at(30), level: 'WARN', message: 'giving up delivering a result', attrs: { rpc: 'r1', error: 'HTTP 502' } },
    { seq: 4, time: at(20), level: 'ERROR', message: 'something new', attrs: { why: 'x' } },
    { seq: 5, time: at(15), level: 'WARN', message: 'poll failed', attrs: { error: 'GET "https://erp/poll": connection refused', retry_in: '2s' } },
    { seq: 6, time: at(12), level: 'WARN', message: 'poll failed', attrs: { error: '/api/poll: HTTP 401', status: '401', retry_in: '15s' } },
    { seq: 7, time: at(10), level: 'WARN', message: 'poll failed', attrs: { error: '/api/poll: HTTP 407', status: '407', retry_in: '15s' } },
  ];
  page = await openPaused(browser.context, stub.url);
  const shown = () => page.$$eval('#log > div', (els) => els.map((el) => el.querySelector('.msg')?.textContent ?? el.textContent));
  // A poll the server (or the proxy) answered is never "could not reach".
  const polls = ['Could not reach Quillmere: GET "https://erp/poll": connection refused — trying again in 2s.',
    'Quillmere answered HTTP 401: /api/poll: HTTP 401 — trying again in 15s.',
    'The proxy asks for a login (HTTP 407): /api/poll: HTTP 407 — trying again in 15s.'];
  assert.deepEqual(await shown(), ['could not write response', 'Could not send request r1 to Tally: connection refused',
    'Gave up handing the result of r1 to Quillmere: HTTP 502', 'something new', ...polls]);
  // By keyboard: a line unfolds with Enter.
  await page.focus('#log details summary');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#log details', (el) => el.open), true);
  await page.selectOption('#level', 'WARN');
  assert.deepEqual(await shown(), ['Gave up handing the result of r1 to Quillmere: HTTP 502', 'something new', ...polls]);
  await page.selectOption('#level', 'ERROR');
  assert.deepEqual(await shown(), ['something new']);
  stub.state.entries = stub.state.entries.slice(0, 3);
  await nextPoll();
  assert.deepEqual(await shown(), ['No lines at this level.']);
});

test('every text from the agent shows as text, never as markup', async () => {
  const evil = `<img src=x onerror="window.injected=1"><i class=injected>A & B's "co"</i>`;
  Object.assign(stub.state.status, {
    summary: evil, version: evil,
    server: { ok: false, message: evil, hint: evil }, tally: { ok: false, message: evil, hint: evil },
  });
  Object.assign(stub.state.config, { server_url: evil, tally_host: evil, tally_company: evil, config_path: evil, secret_storage: evil });
  stub.state.entries = [{ seq: 1, time: evil, level: evil, message: evil, attrs: { [evil]: evil } }];
  stub.state.tallyHealth = { ok: true, companies: [{ name: evil }], active_company: evil, notes: [evil], duration_ms: 1 };
  stub.state.serverHealth = { ok: true, agent_name: evil, duration_ms: 1 };
  page = await openPaused(browser.context, stub.url);
  for (const which of ['server', 'tally']) {
    await page.click(`#test-${which}`);
    await page.waitForFunction((id) => document.getElementById(id).getAttribute('aria-busy') !== 'true', `test-${which}`);
  }
  assert.equal(await page.$$eval('.injected, img:not(.bar img)', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  const shown = await page.$eval('body', (el) => el.innerText);
  assert.ok(shown.split(evil).length - 1 >= 10, 'the texts appear literally');
  assert.ok((await options('tally_company')).some(([v]) => v === evil));
});

test('a stopped agent shows "Agent not responding" until it is back', async () => {
  page = await openPaused(browser.context, stub.url);
  const logBefore = await text('#log');
  await stub.stop();
  await page.clock.runFor(POLL_MS);
  await page.waitForFunction(() => document.getElementById('summary').textContent === 'Agent not responding');
  assert.equal(await page.$eval('#dot', (el) => el.className), 'dot bad');
  assert.equal(await text('#log'), logBefore);
  assert.equal(await text('#version'), 'v0.2.0');
  // A save meanwhile says what is wrong in the operator's words.
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent.startsWith('Not saved: '));
  assert.equal(await text('#save-note'), 'Not saved: The agent is not answering — check that it is running, then reload this page.');

  await stub.resume();
  await nextPoll();
  assert.equal(await text('#summary'), 'Connected — last request 14:03:09');
  assert.equal(await page.$eval('#dot', (el) => el.className), 'dot ok');
});

test('unticking Auto-refresh stops polling; the tests still work', async () => {
  page = await openPaused(browser.context, stub.url);
  let polls = 0;
  page.on('request', (r) => { if (/\/api\/(status|logs)/.test(r.url())) polls++; });
  await page.uncheck('#auto');
  await page.clock.runFor(3 * POLL_MS);
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  assert.equal((await resultBox(page, 'tally')).bold, 'Connected · 2 companies · 37 ms');
  assert.equal(polls, 0);
  await page.check('#auto');
  await nextPoll();
  assert.equal(polls, 2);
});

test('a failed start-up fill is made good by the first status', async () => {
  stub.state.failures['GET /api/config'] = { status: 500, body: { error: 'config unavailable' } };
  page = await openPaused(browser.context, stub.url);
  await page.waitForFunction(() => document.querySelector('[name=server_url]').value !== '');
  assert.equal(await value('client_id'), 'ta_7f3c91d2');
  assert.equal(await text('#config-path'), 'Settings file: C:\\ProgramData\\QuillmereTallyAgent\\config.json');
});

test('a save refused over one setting says so under that field until the next change', async () => {
  page = await openPaused(browser.context, stub.url);
  const message = 'Enter the client secret for the new server address — it is only ever sent to the server it was entered for';
  stub.state.failures['POST /api/config'] = { status: 400, body: { error: message, field: 'client_secret' } };
  await page.fill('[name=server_url]', 'https://elsewhere.example');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('field-error') !== null);
  const beside = await page.$eval('[name=client_secret]', (el) => ({
    invalid: el.getAttribute('aria-invalid'),
    said: document.getElementById(el.getAttribute('aria-describedby'))?.textContent,
    inLabel: el.closest('label').contains(document.getElementById('field-error')),
    focused: document.activeElement === el,
  }));
  assert.deepEqual(beside, { invalid: 'true', said: message, inLabel: true, focused: true });
  assert.equal(await text('#save-note'), 'Not saved: ' + message);
  await page.fill('[name=client_secret]', 's3cret');
  assert.equal(await page.$('#field-error'), null);
  assert.equal(await page.$eval('[name=client_secret]', (el) => el.hasAttribute('aria-invalid')), false);
  // A refusal that names no field, or one this page does not have, marks none.
  stub.state.failures['POST /api/config'] = { status: 400, body: { error: 'bad', field: 'constructor' } };
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Not saved: bad');
  assert.equal(await page.$('#field-error'), null);
});

test('a save that leaves the agent unconfigured says what is still needed, not "Saved."', async () => {
  page = await openPaused(browser.context, stub.url);
  stub.state.config.missing = ['client_id', 'client_secret'];
  await page.click('#save');
  const note = 'Saved. Still needed before the agent can connect: Client ID, Client secret.';
  await page.waitForFunction((n) => document.getElementById('save-note').textContent === n, note);
  await page.clock.runFor(3 * POLL_MS);
  assert.equal(await text('#save-note'), note, 'it stays');
  assert.equal(await page.$eval('#save-note', (el) => el.classList.contains('warn')), true);
  stub.state.config.missing = [];
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  assert.equal(await page.$eval('#save-note', (el) => el.classList.contains('warn')), false);
});

test('a test says when it tests the saved settings, shows its time and can be cancelled', async () => {
  page = await openPaused(browser.context, stub.url);
  stub.state.testDelayMs = 60000;
  const tallyRequests = [];
  page.on('requestfailed', (r) => { if (r.url().endsWith('/api/test-tally')) tallyRequests.push(r.failure()?.errorText); });
  await page.fill('[name=tally_port]', '9100'); // typed, not saved
  await page.click('#test-tally');
  assert.equal((await resultBox(page, 'tally')).text, 'Testing the saved settings — you have unsaved changes…');
  await page.clock.runFor(3000);
  assert.equal(await text('#test-tally'), 'Cancel test · 3 s');
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  assert.deepEqual(await resultBox(page, 'tally'), { hidden: false, tone: 'neutral', text: 'Test cancelled.', bold: '' });
  assert.equal(await text('#test-tally'), 'Test connection');
  assert.equal(tallyRequests.length, 1, 'the browser dropped the request, so the agent ends the test');

  stub.state.testDelayMs = 0;
  await page.click('#test-tally');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true');
  const tested = await resultBox(page, 'tally');
  assert.equal(tested.tone, 'ok');
  assert.ok(tested.text.endsWith('\nTested the saved settings — you have unsaved changes.'), tested.text);
});

test('a failed save stays in the error colour until the next change', async () => {
  page = await openPaused(browser.context, stub.url);
  stub.state.failures['POST /api/config'] = { status: 500, body: { error: 'could not save settings: disk full' } };
  await page.click('#save');
  const note = 'Not saved: could not save settings: disk full';
  await page.waitForFunction((n) => document.getElementById('save-note').textContent === n, note);
  await page.clock.runFor(3 * POLL_MS);
  assert.equal(await text('#save-note'), note, 'still there after the polls');
  assert.equal(await page.$eval('#save-note', (el) => el.classList.contains('error')), true);
  const [colour, muted] = await page.$eval('#save-note', (el) => [getComputedStyle(el).color,
    getComputedStyle(document.querySelector('.path') || document.body).color]);
  assert.notEqual(colour, muted);
  await page.fill('[name=client_id]', 'agent-2');
  assert.equal(await text('#save-note'), '');
  assert.equal(await page.$eval('#save-note', (el) => el.classList.contains('error')), false);
});

test('the problem banner says what happened and what to do, and goes when the problem does', async () => {
  stub.state.problems = [{ kind: 'secret', message: 'The stored client secret cannot be opened (<gone>).',
    action: 'Enter the client secret again and save.' }];
  page = await openPaused(browser.context, stub.url);
  await nextPoll();
  assert.equal(await page.$eval('#problems', (el) => el.hidden), false);
  assert.equal(await text('#problems'),
    'The stored client secret cannot be opened (<gone>). Enter the client secret again and save.');
  assert.equal(await page.$eval('#problems', (el) => el.getAttribute('role')), 'alert');
  stub.state.problems = [];
  await nextPoll();
  assert.equal(await page.$eval('#problems', (el) => el.hidden), true);
});

test('while backing off, the server card counts down to the next try on the agent clock', async () => {
  const now = Date.now() - 3600e3; // the agent's clock need not match the browser's
  const iso = (ms) => new Date(now + ms).toISOString();
  stub.state.now = iso(0);
  stub.state.startedAt = iso(-(2 * 3600 + 5 * 60) * 1000);
  Object.assign(stub.state.status, {
    state: 'degraded', summary: 'Cannot reach Quillmere: connection refused', last_error: 'Cannot reach Quillmere: connection refused',
    server: { ok: false, message: 'Cannot reach Quillmere: connection refused' },
    backoff_until: iso(30000), server_checked_at: iso(-1000), last_poll_at: iso(-65000),
    last_rpc: { id: 'rpc_9', outcome: 'not_sent', elapsed_ms: 3, at: iso(-12000), error: 'connection refused' },
    counts: { answered: 3, not_sent: 2, unknown: 1, polls: 9 },
  });
  page = await openPaused(browser.context, stub.url);
  const facts = (which) => page.$$eval(`#${which}-facts dt`, (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual(await facts('server'), [['Last contact', '1 min 5 s ago'], ['Next try', 'in 30 s'], ['Running for', '2 h 5 min']]);
  const clock = (ms) => page.evaluate((t) => { const d = new Date(t); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':'); }, ms);
  assert.deepEqual(await facts('tally'), [['Requests', '3 answered · 2 not sent · 1 unknown'],
    ['Last request', `${await clock(now - 12000)} (12 s ago) · not sent · 3 msconnection refused`]]);
  assert.equal(await text('#server-checked'), 'Checked ' + await clock(now - 1000));
  await page.clock.runFor(1000);
  assert.equal(await text('#countdown'), 'in 29 s');
  await page.clock.runFor(1000);
  assert.equal(await text('#countdown'), 'in 28 s');
  assert.equal((await facts('server'))[0][1], '1 min 7 s ago');

  // Past the planned time the next try is due; after a good poll there is none.
  stub.state.now = iso(31000);
  await nextPoll();
  assert.equal(await text('#countdown'), 'now');
  Object.assign(stub.state.status, { state: 'idle', summary: 'Connected — waiting for Quillmere', last_poll_at: iso(31000) });
  delete stub.state.status.backoff_until;
  await nextPoll();
  assert.equal(await page.$('#countdown'), null);
  assert.equal((await facts('server'))[0][1], 'just now');
});

test('first run: the steps in a neutral card; "Connected — waiting for work" once the sign-in is accepted', async () => {
  const iso = (ms) => new Date(Date.now() + ms).toISOString();
  Object.assign(stub.state.config, { server_url: '', client_id: '', has_client_secret: false });
  stub.state.status = {
    state: 'unconfigured', version: '0.2.0', summary: 'Not configured yet — open Settings',
    server: { ok: false, message: 'Not configured: server URL is not set', hint: 'Open Settings and fill in the Quillmere server URL and credentials.' },
    tally: { ok: false }, counts: {}, server_checked_at: iso(-1000), settings_changed_at: iso(-2000),
  };
  page = await openPaused(browser.context, stub.url);
  assert.equal(await page.$eval('#setup', (el) => el.hidden), false);
  assert.match(await text('#setup'), /Server URL.*Client ID.*Client secret.*Save settings.*Test connection/s);
  assert.equal((await resultBox(page, 'server')).tone, 'neutral', 'not a red error');
  assert.equal(await page.$eval('#dot', (el) => [el.className, el.getAttribute('aria-label')].join()), 'dot warn,Status: needs settings');

  // A problem the agent names replaces the steps.
  stub.state.problems = [{ kind: 'secret', message: 'The stored client secret cannot be opened.', action: 'Enter it again and save.' }];
  await nextPoll();
  assert.equal(await page.$eval('#setup', (el) => el.hidden), true);
  stub.state.problems = [];

  // The first complete save checks Tally at once: all well is never shown
  // for a Tally nobody has reached.
  let tallyTests = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/test-tally')) tallyTests++; });
  stub.state.tallyHealth = { ok: false, companies: null, duration_ms: 0, message: 'Could not connect to Tally at 127.0.0.1:9000.', hint: 'Start Tally.', kind: 'connection_refused' };
  await page.fill('[name=server_url]', 'https://erp.example.com');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  await page.waitForFunction(() => document.getElementById('test-tally').getAttribute('aria-busy') !== 'true' &&
    document.getElementById('tally-result').className.includes('bad'));
  assert.equal(tallyTests, 1);
  assert.equal((await resultBox(page, 'tally')).bold, 'Could not connect to Tally at 127.0.0.1:9000.');

  // Saved: connecting; the server accepted the credentials while the first poll is held.
  Object.assign(stub.state.status, { state: 'connecting', summary: 'Connecting to Quillmere…', settings_changed_at: iso(0) });
  await nextPoll();
  assert.equal(await page.$eval('#setup', (el) => el.hidden), true);
  assert.equal(await text('#summary'), 'Connecting to Quillmere…');
  assert.equal(await page.$eval('#dot', (el) => el.className), 'dot busy');
  assert.deepEqual(await resultBox(page, 'server'), { hidden: false, tone: 'neutral', text: 'Trying the new settings…', bold: '' });
  stub.state.status.signed_in_at = iso(500);
  await nextPoll();
  assert.equal(await text('#summary'), 'Connected — waiting for work');
  assert.equal(await page.$eval('#dot', (el) => [el.className, el.getAttribute('aria-label')].join()), 'dot ok,Status: working');
  assert.deepEqual(await resultBox(page, 'server'), { hidden: false, tone: 'ok', text: 'Connected\nCredentials accepted.', bold: 'Connected' });
  // A poll that fails after that sign-in is what counts.
  Object.assign(stub.state.status, { state: 'degraded', summary: 'Cannot reach Quillmere: timeout', server: { ok: false, message: 'Cannot reach Quillmere: timeout' }, server_checked_at: iso(900) });
  await nextPoll();
  assert.equal(await text('#summary'), 'Cannot reach Quillmere: timeout');
  assert.equal((await resultBox(page, 'server')).tone, 'bad');
});

test('the cards forget the old settings once they change, and grey out while the agent does not answer', async () => {
  page = await openPaused(browser.context, stub.url);
  assert.equal(await page.$eval('#tally-checked', (el) => el.hidden), false);
  // An old failure beside a corrected address: the records predate the change.
  const past = new Date(Date.now() - 60000).toISOString();
  Object.assign(stub.state.status, {
    state: 'degraded', summary: 'Cannot reach Quillmere: no such host', server: { ok: false, message: 'Cannot reach Quillmere: no such host' },
    tally: { ok: false, message: 'Could not reach Tally: connection refused' }, server_checked_at: past,
    last_rpc: { id: 'r', outcome: 'not_sent', elapsed_ms: 1, at: past },
  });
  await nextPoll();
  assert.equal((await resultBox(page, 'server')).tone, 'bad');
  await page.fill('[name=server_url]', 'https://erp.sharma-traders.co.in');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('server-result').textContent === 'Trying the new settings…');
  assert.deepEqual(await resultBox(page, 'tally'), { hidden: false, tone: 'neutral', bold: '',
    text: 'No request from Quillmere since the settings changed. Press Test to check the connection.' });

  await stub.stop();
  await page.clock.runFor(POLL_MS);
  await page.waitForFunction(() => document.getElementById('summary').textContent === 'Agent not responding');
  for (const which of ['server', 'tally']) {
    assert.equal(await page.$eval(`#${which}-card`, (el) => el.classList.contains('stale')), true);
    assert.ok(Number(await page.$eval(`#${which}-card`, (el) => getComputedStyle(el).opacity)) < 1);
  }
  assert.match(await text('#server-checked'), /^Checked \d\d:\d\d:\d\d — the agent is not answering$/);
  await stub.resume();
  await nextPoll();
  assert.equal(await page.$eval('#server-card', (el) => el.classList.contains('stale')), false);
});

test('an edited form says it has unsaved changes until it is saved or put back', async () => {
  page = await openPaused(browser.context, stub.url);
  const dirty = () => page.$eval('#dirty', (el) => !el.hidden);
  assert.equal(await dirty(), false);
  await page.fill('[name=tally_host]', 'tally-pc');
  assert.equal(await dirty(), true);
  await page.fill('[name=tally_host]', '127.0.0.1');
  assert.equal(await dirty(), false);
  await page.fill('[name=client_secret]', 'typed');
  assert.equal(await dirty(), true);
  await page.fill('[name=client_secret]', '');
  await page.selectOption('[name=tally_encoding]', 'utf8');
  assert.equal(await dirty(), true);
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('save-note').textContent === 'Saved.');
  assert.equal(await dirty(), false);
  assert.deepEqual(await page.$$eval('#summary, #server-result, #tally-result, #save-note, #copy-note',
    (els) => els.map((el) => el.getAttribute('aria-live'))), ['polite', 'polite', 'polite', 'polite', 'polite']);
});

test('"Copy diagnostics" copies the version, the status, the settings view and the last log lines', async () => {
  const origin = new URL(stub.url).origin;
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  stub.state.config.proxy = 'http://ops:••••••••@proxy.office.lan:3128';
  page = await openPaused(browser.context, stub.url);
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy-note').textContent.startsWith('Copied.'));
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split('\n');
  assert.equal(lines[0], 'Quillmere Tally Agent — diagnostics');
  assert.ok(lines.includes('Version: 0.2.0'), copied);
  assert.ok(lines.includes('State: idle — Connected — last request 14:03:09'), copied);
  assert.ok(copied.includes('"answered": 128'), copied);
  assert.ok(copied.includes('"proxy": "http://ops:••••••••@proxy.office.lan:3128"'), copied);
  assert.ok(copied.includes('"has_client_secret": true'), copied);
  assert.match(copied, /\n\S+ INFO  relayed a request rpc=rpc_1842 outcome=answered status=200 ms=412/);
  assert.equal(lines.at(-2).includes('rpc_1842'), true, 'the newest line is last');

  // With the agent gone the page copies what it last had.
  await stub.stop();
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy-note').textContent.startsWith('Copied.'));
  assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes('Version: 0.2.0'));
  await browser.context.clearPermissions();
  await stub.resume();
});
