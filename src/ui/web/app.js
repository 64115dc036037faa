'use strict';

// The settings page: fills the form from the agent, saves it, runs the two
// connection tests and polls status and activity. Every text that comes from
// the agent goes through esc() before it becomes markup.

const POLL_MS = 3000;
const FRESH_MS = 4000;
const ANY_COMPANY = '(whichever company is open in Tally)';
const TONES = { unconfigured: 'warn', connecting: 'busy', syncing: 'busy', idle: 'ok', degraded: 'bad' };

const $ = (id) => document.getElementById(id);
const form = $('form');
const fields = form.elements;

let companies = null; // [{name, open}] from the last successful Tally test
let formFilled = false;
let noteTimer = 0;
let pollSeq = 0;
let paintedSeq = 0;
// Until when (performance.now()) a card keeps the result of a test the
// operator ran; polling leaves it alone meanwhile.
const heldUntil = { server: 0, tally: 0 };

function esc(value) {
  const map = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => map[c]);
}

// Every request says application/json, GETs included: the agent refuses
// POSTs to /api/ without it. An unreadable body counts as {}.
async function api(method, path, body) {
  const res = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = (await res.json().catch(() => null)) ?? {};
  if (!res.ok) throw new Error(data.error || 'HTTP ' + res.status);
  return data;
}

function fillForm(c) {
  fields.server_url.value = c.server_url || '';
  fields.client_id.value = c.client_id || '';
  fields.proxy.value = c.proxy || '';
  fields.tally_host.value = c.tally_host || '';
  fields.tally_port.value = c.tally_port || 9000;
  fields.tally_encoding.value = c.tally_encoding || 'utf16le';
  fields.tally_timeout_ms.value = c.tally_timeout_ms || 180000;
  const choice = fields.tally_company;
  const company = c.tally_company || '';
  if (company && ![...choice.options].some((o) => o.value === company)) choice.add(new Option(company, company));
  choice.value = company;
  const storage = c.secret_storage || '';
  fields.client_secret.placeholder = c.has_client_secret ? '•••••••• stored — leave blank to keep' : 'not set';
  $('secret-note').textContent = (c.has_client_secret ? 'Stored using ' : 'Will be stored using ') + storage + '.';
  $('config-path').textContent = 'Settings file: ' + (c.config_path || '');
  formFilled = true;
}

function refillCompanies(list) {
  companies = list;
  const choice = fields.tally_company;
  const selected = choice.value;
  choice.replaceChildren(new Option(ANY_COMPANY, ''),
    ...list.map((c) => new Option(c.name + (c.open ? ' — open' : ''), c.name)));
  choice.value = selected;
  if (choice.selectedIndex < 0) choice.value = '';
}

const TONE_WORDS = { ok: 'working', warn: 'needs settings', busy: 'working on it', bad: 'problem' };

// The dot's colour, and the same in words for screen readers.
function setDot(tone) {
  $('dot').className = 'dot ' + tone;
  $('dot').setAttribute('aria-label', 'Status: ' + (TONE_WORDS[tone] || 'unknown'));
}

// What the agent says needs the operator: what happened and what to do.
function paintProblems(list) {
  const el = $('problems');
  const items = Array.isArray(list) ? list : [];
  el.hidden = items.length === 0;
  el.innerHTML = items.map((p) => '<p><b>' + esc(p.message) + '</b> ' + esc(p.action) + '</p>').join('');
}

function box(which, tone, html) {
  const el = $(which + '-result');
  el.className = 'result ' + tone;
  el.innerHTML = html;
  el.hidden = !html;
}

const hint = (text) => (text ? '<div class="hint">' + esc(text) + '</div>' : '');
const ms = (duration) => (duration ? ' · ' + esc(duration) + ' ms' : '');

function paintServer(h) {
  if (!h || (!h.ok && !h.message)) return box('server', '', '');
  if (h.ok) {
    const who = h.agent_name ? 'Registered as <b>' + esc(h.agent_name) + '</b>' : 'Credentials accepted.';
    return box('server', 'ok', '<b>Connected' + ms(h.duration_ms) + '</b><div>' + who + '</div>');
  }
  box('server', h.not_deployed ? 'warn' : 'bad', '<b>' + esc(h.message || 'Not connected') + '</b>' + hint(h.hint));
}

// What the relay last saw of Tally: the outcome of the last relayed request.
function paintSeen(t) {
  if (!t || (!t.ok && !t.message)) {
    return box('tally', 'neutral', 'No request from Quillmere yet. Press Test to check the connection.');
  }
  const text = t.message || (t.ok ? 'Reachable' : 'Not reachable');
  box('tally', t.ok ? 'ok' : 'bad', '<b>' + esc(text) + '</b>' + hint(t.hint));
}

function paintTally(h) {
  if (!h || (!h.ok && !h.message)) return box('tally', '', '');
  if (!h.ok) return box('tally', 'bad', '<b>' + esc(h.message || 'Not connected') + '</b>' + hint(h.hint));
  const list = (Array.isArray(h.companies) ? h.companies : [])
    .map((c) => ({ name: String(c.name ?? ''), open: c.name === h.active_company }));
  const count = list.length + (list.length === 1 ? ' company' : ' companies');
  const names = list.map((c) => '<li>' + esc(c.name) + (c.open ? ' — open' : '') + '</li>').join('');
  const notes = Array.isArray(h.notes) && h.notes.length ? 'XML repairs: ' + h.notes.join('; ') : '';
  box('tally', 'ok', '<b>Connected · ' + count + ms(h.duration_ms) + '</b>' +
    (names ? '<ul class="companies">' + names + '</ul>' : '') + hint(notes));
  if (list.length) refillCompanies(list);
}

const held = (which) => performance.now() < heldUntil[which];

function paintStatus(answer) {
  const s = answer.status || {};
  const c = answer.config || {};
  setDot(Object.hasOwn(TONES, s.state) ? TONES[s.state] : '');
  $('summary').textContent = s.summary || s.state || '';
  paintProblems(answer.problems);
  $('version').textContent = s.version ? 'v' + s.version : '';
  $('server-target').textContent = c.server_url || 'no server configured';
  $('tally-target').textContent = (c.tally_host || 'localhost') + ':' + (c.tally_port || 9000);
  if (!held('server')) paintServer(s.server);
  if (!held('tally')) paintSeen(s.tally);
  // A form left empty by a failed start-up would save blanks over the
  // settings: fill it once from the first status that arrives instead.
  if (!formFilled && answer.config) fillForm(c);
}

function logLine(e) {
  const t = new Date(e.time);
  const time = isNaN(t) ? e.time : [t.getHours(), t.getMinutes(), t.getSeconds()]
    .map((n) => String(n).padStart(2, '0')).join(':');
  const attrs = e.attrs && typeof e.attrs === 'object'
    ? Object.entries(e.attrs).map(([k, v]) => ' ' + k + '=' + v).join('') : '';
  const level = String(e.level ?? '');
  return '<div class="' + esc(level.toLowerCase()) + '"><span class="time">' + esc(time) + '</span> ' +
    esc(level.padEnd(5) + ' ' + (e.message ?? '') + attrs) + '</div>';
}

function paintLog(entries) {
  const el = $('log');
  const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= 8;
  el.innerHTML = entries.length ? entries.map(logLine).join('') : '<div class="empty">No activity yet.</div>';
  if (atEnd) el.scrollTop = el.scrollHeight;
}

async function poll() {
  if (!$('auto').checked) return;
  const seq = ++pollSeq;
  try {
    const [status, logs] = await Promise.all([api('GET', '/api/status'), api('GET', '/api/logs?limit=300')]);
    if (seq < paintedSeq) return; // a later poll has already painted
    paintedSeq = seq;
    paintStatus(status);
    paintLog(Array.isArray(logs.entries) ? logs.entries : []);
  } catch {
    if (seq < paintedSeq) return;
    paintedSeq = seq;
    $('summary').textContent = 'Agent not responding';
    setDot('bad');
  }
}

async function runTest(which) {
  const button = $('test-' + which);
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Testing…';
  box(which, 'neutral', 'Contacting…');
  heldUntil[which] = Infinity; // polls must not paint over "Contacting…"
  try {
    const health = await api('POST', '/api/test-' + which, {});
    (which === 'server' ? paintServer : paintTally)(health);
    heldUntil[which] = performance.now() + FRESH_MS;
  } catch (err) {
    heldUntil[which] = 0;
    box(which, 'bad', '<b>' + esc(err.message) + '</b>');
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

async function save(event) {
  event.preventDefault();
  const button = $('save');
  const note = $('save-note');
  button.disabled = true;
  clearTimeout(noteTimer);
  note.classList.remove('error');
  note.textContent = 'Saving…';
  const request = {
    server_url: fields.server_url.value.trim(),
    client_id: fields.client_id.value.trim(),
    proxy: fields.proxy.value.trim(),
    tally_host: fields.tally_host.value.trim(),
    tally_port: Number(fields.tally_port.value) || 0,
    tally_encoding: fields.tally_encoding.value,
    tally_timeout_ms: Number(fields.tally_timeout_ms.value) || 0,
    tally_company: fields.tally_company.value,
  };
  // Only a typed secret is sent, as typed: saving other settings keeps the stored one.
  if (fields.client_secret.value !== '') request.client_secret = fields.client_secret.value;
  try {
    const view = await api('POST', '/api/config', request);
    fields.client_secret.value = '';
    fillForm(view);
    if (companies) {
      refillCompanies(companies);
      fields.tally_company.value = view.tally_company || '';
      if (fields.tally_company.selectedIndex < 0) fields.tally_company.value = '';
    }
    note.textContent = 'Saved.';
    noteTimer = setTimeout(() => { note.textContent = ''; }, FRESH_MS);
  } catch (err) {
    // A failed save stays, in the error colour, until the next change.
    note.textContent = 'Not saved: ' + err.message;
    note.classList.add('error');
  } finally {
    button.disabled = false;
  }
}

async function start() {
  $('test-server').addEventListener('click', () => runTest('server'));
  $('test-tally').addEventListener('click', () => runTest('tally'));
  form.addEventListener('submit', save);
  form.addEventListener('input', () => {
    const note = $('save-note');
    if (note.classList.contains('error')) {
      note.classList.remove('error');
      note.textContent = '';
    }
  });
  try {
    fillForm(await api('GET', '/api/config'));
  } catch (err) {
    $('summary').textContent = err.message;
  }
  poll();
  setInterval(poll, POLL_MS);
}

start();
