'use strict';

// The settings page: fills the form from the agent, saves it, runs the two
// connection tests and polls status and activity. Every text that comes from
// the agent goes through esc() before it becomes markup.

const POLL_MS = 3000;
const FRESH_MS = 4000;
const TICK_MS = 1000;
const ANY_COMPANY = '(whichever company is open in Tally)';
const WAITING_FOR_WORK = 'Connected — waiting for work';
const TONES = { unconfigured: 'warn', connecting: 'busy', syncing: 'busy', idle: 'ok', degraded: 'bad' };
const LEVELS = { DEBUG: 0, INFO: 1, WARN: 2, ERROR: 3 };
const LABELS = { server_url: 'Server URL', client_id: 'Client ID', client_secret: 'Client secret' };

const $ = (id) => document.getElementById(id);
const form = $('form');
const fields = form.elements;

let companies = null; // [{name, open}] from the last successful Tally test
let formFilled = false;
let savedForm = ''; // the form as last filled from the agent, to tell unsaved changes
let noteTimer = 0;
let pollSeq = 0;
let paintedSeq = 0;
// The last status answer, when it arrived (performance.now()) and the
// agent's clock then (ms since the epoch): relative times and the retry
// countdown run on the agent's clock.
let last = null;
let entries = []; // the last log entries the agent sent
let paintedLog = '';
const openLines = new Set(); // seq of the activity lines the reader unfolded
// Until when (performance.now()) a card keeps the result of a test the
// operator ran; polling leaves it alone meanwhile. checkedAt: when that test
// answered, on the agent's clock.
const heldUntil = { server: 0, tally: 0 };
const checkedAt = { server: 0, tally: 0 };

function esc(value) {
  const map = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => map[c]);
}

// Every request says application/json, GETs included: the agent refuses
// POSTs to /api/ without it. An unreadable body counts as {}.
async function api(method, path, body, signal) {
  let res;
  try {
    res = await fetch(path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (err) {
    if (err.name === 'AbortError') throw err;
    // The browser's own words ("Failed to fetch") say nothing to an operator.
    throw new Error('The agent is not answering — check that it is running, then reload this page.');
  }
  const data = (await res.json().catch(() => null)) ?? {};
  if (!res.ok) {
    const err = new Error(data.error || 'HTTP ' + res.status);
    err.field = typeof data.field === 'string' ? data.field : ''; // the setting the refusal is about
    throw err;
  }
  return data;
}

// ---- Times

const parse = (text) => (text ? Date.parse(text) : NaN);
const agentNow = () => (last ? last.now + (performance.now() - last.receivedAt) : Date.now());
const two = (n) => String(n).padStart(2, '0');

// "14:03:09", with the date in front when it is not today's.
function clock(ms) {
  const t = new Date(ms);
  if (isNaN(t)) return '';
  const time = [t.getHours(), t.getMinutes(), t.getSeconds()].map(two).join(':');
  const today = new Date(agentNow());
  if (t.toDateString() === today.toDateString()) return time;
  return t.getFullYear() + '-' + two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + time;
}

// "12 s", "3 min 4 s", "2 h 5 min", "3 d 4 h".
function span(ms) {
  let s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + ' s';
  const units = [['d', 86400], ['h', 3600], ['min', 60], ['s', 1]];
  const parts = [];
  for (const [name, size] of units) {
    if (s >= size || parts.length) {
      parts.push(Math.floor(s / size) + ' ' + name);
      s %= size;
    }
    if (parts.length === 2) break;
  }
  return parts.join(' ');
}

const ago = (ms) => (agentNow() - ms < 1000 ? 'just now' : span(agentNow() - ms) + ' ago');

// ---- Form

// The form as a save would send it, without the secret.
function formRequest() {
  return {
    server_url: fields.server_url.value.trim(),
    client_id: fields.client_id.value.trim(),
    proxy: fields.proxy.value.trim(),
    tally_host: fields.tally_host.value.trim(),
    tally_port: Number(fields.tally_port.value) || 0,
    tally_encoding: fields.tally_encoding.value,
    tally_timeout_ms: Number(fields.tally_timeout_ms.value) || 0,
    tally_company: fields.tally_company.value,
  };
}

const formState = () => JSON.stringify(formRequest()) + (fields.client_secret.value !== '' ? ' +secret' : '');
const markDirty = () => { $('dirty').hidden = formState() === savedForm; };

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
  savedForm = formState();
  markDirty();
}

function refillCompanies(list) {
  companies = list;
  const choice = fields.tally_company;
  const selected = choice.value;
  choice.replaceChildren(new Option(ANY_COMPANY, ''),
    ...list.map((c) => new Option(c.name + (c.open ? ' — open' : ''), c.name)));
  choice.value = selected;
  if (choice.selectedIndex < 0) choice.value = '';
  markDirty();
}

// ---- Header and cards

const TONE_WORDS = { ok: 'working', warn: 'needs settings', busy: 'working on it', bad: 'problem' };

// The dot's colour, and the same in words for screen readers.
function setDot(tone) {
  $('dot').className = 'dot ' + tone;
  $('dot').setAttribute('aria-label', 'Status: ' + (TONE_WORDS[tone] || 'unknown'));
}

// What the agent says needs the operator: what happened and what to do.
function paintProblems(list) {
  const el = $('problems');
  el.hidden = list.length === 0;
  el.innerHTML = list.map((p) => '<p><b>' + esc(p.message) + '</b> ' + esc(p.action) + '</p>').join('');
}

// Live regions are announced whenever they are written: they are written
// only when what they say changes, never on every poll.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function box(which, tone, html) {
  const el = $(which + '-result');
  const painted = tone + '|' + html;
  if (el.dataset.painted === painted) return;
  el.dataset.painted = painted;
  el.className = 'result ' + tone;
  el.innerHTML = html;
  el.hidden = !html;
}

const hint = (text) => (text ? '<div class="hint">' + esc(text) + '</div>' : '');
const ms = (duration) => (duration ? ' · ' + esc(duration) + ' ms' : '');

function paintServer(h, tone) {
  if (!h || (!h.ok && !h.message)) return box('server', '', '');
  if (h.ok) {
    const who = h.agent_name ? 'Registered as <b>' + esc(h.agent_name) + '</b>' : 'Credentials accepted.';
    return box('server', 'ok', '<b>Connected' + ms(h.duration_ms) + '</b><div>' + who + '</div>');
  }
  // A wrong address can answer 404 just as a server without the relay does.
  const wrongURL = h.not_deployed ? hint('If the Server URL was just entered, check it as well: a wrong address answers the same way.') : '';
  box('server', tone || (h.not_deployed ? 'warn' : 'bad'), '<b>' + esc(h.message || 'Not connected') + '</b>' + hint(h.hint) + wrongURL);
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

// The server accepted the credentials of the settings in force after the
// last poll result: the first long poll is held open, the agent is connected.
function signedIn(s) {
  if (s.state !== 'connecting' && s.state !== 'degraded') return false;
  const at = parse(s.signed_in_at);
  return at >= (parse(s.server_checked_at) || 0);
}

// Whether a record taken at the given time predates the last change of the
// settings: it then speaks of settings no longer in force.
const beforeChange = (s, at) => parse(at) < parse(s.settings_changed_at);

// Tally's address as the agent writes it: an IPv6 host in brackets.
const tallyAddress = (c) => {
  const host = c.tally_host || 'localhost';
  return (host.includes(':') ? '[' + host + ']' : host) + ':' + (c.tally_port || 9000);
};

function paintCards(s) {
  if (!held('server')) {
    const h = s.server;
    if (s.state === 'unconfigured') paintServer(h, 'neutral');
    else if (signedIn(s)) paintServer({ ok: true });
    else if (h && (h.ok || h.message) && beforeChange(s, s.server_checked_at)) {
      box('server', 'neutral', 'Trying the new settings…');
    } else paintServer(h);
  }
  if (!held('tally')) {
    // A request carried to another Tally than the saved one says nothing of this one.
    const config = last?.answer?.config || {};
    const elsewhere = s.last_rpc?.tally && s.last_rpc.tally !== tallyAddress(config);
    if (s.last_rpc && (beforeChange(s, s.last_rpc.at) || elsewhere)) {
      box('tally', 'neutral', 'No request from Quillmere since the settings changed. Press Test to check the connection.');
    } else paintSeen(s.tally);
  }
}

const OUTCOMES = { answered: 'answered', not_sent: 'not sent', unknown: 'unknown' };
const UNDELIVERED = {
  not_delivered: 'result not delivered',
  unconfirmed: 'result not confirmed by Quillmere',
  refused: 'result refused by Quillmere',
};
const fact = (term, html, id) => '<dt>' + term + '</dt><dd' + (id ? ' id="' + id + '"' : '') + '>' + html + '</dd>';

// The facts under each card and the times the cards were checked; run on
// every poll and every second, so "ago", the countdown and the uptime move.
function paintFacts() {
  if (!last) return;
  const answer = last.answer;
  const s = answer.status || {};
  const polled = parse(s.last_poll_at);
  let server = fact('Last contact', isNaN(polled) ? 'none yet' : esc(ago(polled)));
  const until = parse(s.backoff_until);
  if (s.state === 'degraded' && !signedIn(s) && !isNaN(until)) {
    const left = until - agentNow();
    server += fact('Next try', left >= 1000 ? 'in ' + esc(span(left)) : 'now', 'countdown');
  }
  const started = parse(answer.started_at);
  if (!isNaN(started)) server += fact('Running for', esc(span(agentNow() - started)));
  $('server-facts').innerHTML = server;

  const n = s.counts || {};
  let tally = fact('Requests', [[n.answered, 'answered'], [n.not_sent, 'not sent'], [n.unknown, 'unknown']]
    .map(([count, word]) => esc(count || 0) + ' ' + word).join(' · '));
  const rpc = s.last_rpc;
  if (rpc) {
    const at = parse(rpc.at);
    const parts = [clock(at) + ' (' + ago(at) + ')', OUTCOMES[rpc.outcome] || rpc.outcome];
    if (rpc.tally) parts.push('to ' + rpc.tally);
    if (rpc.status) parts.push('HTTP ' + rpc.status);
    parts.push((rpc.elapsed_ms || 0) + ' ms');
    if (Object.hasOwn(UNDELIVERED, rpc.delivery)) parts.push(UNDELIVERED[rpc.delivery]);
    tally += fact('Last request', esc(parts.join(' · ')) + (rpc.error ? '<div class="hint">' + esc(rpc.error) + '</div>' : ''));
  } else {
    tally += fact('Last request', 'none yet');
  }
  $('tally-facts').innerHTML = tally;

  const serverAt = held('server') ? checkedAt.server : parse(s.signed_in_at) > (parse(s.server_checked_at) || 0)
    ? parse(s.signed_in_at) : parse(s.server_checked_at);
  paintChecked('server', serverAt);
  paintChecked('tally', held('tally') ? checkedAt.tally : parse(rpc?.at));
}

function paintChecked(which, at) {
  const el = $(which + '-checked');
  el.hidden = !at;
  el.textContent = at ? 'Checked ' + clock(at) + (last.stale ? ' — the agent is not answering' : '') : '';
}

// With the agent not answering, what the page shows is as old as the last
// answer: the cards grey out.
function setStale(stale) {
  if (last) last.stale = stale;
  for (const id of ['server-card', 'tally-card']) $(id).classList.toggle('stale', stale);
}

function paintStatus(answer) {
  const s = answer.status || {};
  const c = answer.config || {};
  const problems = Array.isArray(answer.problems) ? answer.problems : [];
  const now = parse(answer.now);
  last = { answer, receivedAt: performance.now(), now: isNaN(now) ? Date.now() : now, stale: false };
  setStale(false);
  const connected = signedIn(s);
  // Connected is half of it: with Tally not answering, or a result that
  // never reached Quillmere (or that it never confirmed), the worse side
  // shows, in amber, in the agent's words once it is idle.
  const down = parse(s.tally_down_since);
  const lost = Object.hasOwn(UNDELIVERED, s.last_rpc?.delivery);
  const worse = s.state === 'idle' ? lost || !isNaN(down) : connected && !isNaN(down);
  setDot(worse ? 'warn' : connected ? 'ok' : Object.hasOwn(TONES, s.state) ? TONES[s.state] : '');
  setText($('summary'), !worse ? (connected ? WAITING_FOR_WORK : s.summary || s.state || '')
    : s.state === 'idle' ? s.summary : 'Connected to Quillmere — Tally not answering since ' + clock(down));
  paintProblems(problems);
  // First run: the steps, not an error. A problem the agent names says more.
  $('setup').hidden = !(s.state === 'unconfigured' && problems.length === 0);
  $('version').textContent = s.version ? 'v' + s.version : '';
  $('server-target').textContent = c.server_url || 'no server configured';
  $('tally-target').textContent = (c.tally_host || 'localhost') + ':' + (c.tally_port || 9000);
  paintCards(s);
  paintFacts();
  // A form left empty by a failed start-up would save blanks over the
  // settings: fill it once from the first status that arrives instead.
  if (!formFilled && answer.config) fillForm(c);
}

// ---- Activity

const attr = (a, key) => (a[key] == null || a[key] === '' ? '' : String(a[key]));

// Plain sentences for the common events; null keeps the message as logged.
const SENTENCES = {
  'relayed a request': (a) => {
    const rpc = attr(a, 'rpc') || attr(a, 'id');
    if (attr(a, 'outcome') === 'answered') {
      return 'Carried request ' + rpc + ' to Tally: answered' + (attr(a, 'status') ? ' HTTP ' + a.status : '') +
        (attr(a, 'ms') ? ' in ' + a.ms + ' ms' : '') + '.';
    }
    if (attr(a, 'outcome') === 'not_sent') return 'Could not send request ' + rpc + ' to Tally: ' + (attr(a, 'error') || 'no answer');
    return 'Request ' + rpc + ' reached Tally, but its answer did not come back whole: ' + (attr(a, 'error') || 'no answer');
  },
  'poll failed': (a) => pollFailure(a) + (attr(a, 'retry_in') ? ' — trying again in ' + a.retry_in + '.' : ''),
  'waited': (a) => (attr(a, 'for') === 'retry' ? 'Waited ' + attr(a, 'wall') + ' before trying Quillmere again.' : null),
  'relay started': (a) => 'Relay started' + (attr(a, 'version') ? ', version ' + a.version : '') + '.',
  'relay stopped': () => 'Relay stopped.',
  'agent initialised': () => 'Agent started.',
  'agent stopping': () => 'Agent stopping.',
  'not configured yet': (a) => 'Not configured yet: ' + attr(a, 'reason') + '.',
  'config UI listening': (a) => 'Settings page open at ' + attr(a, 'url') + '.',
  'settings saved from the config UI': () => 'Settings saved.',
  'could not save settings from the config UI': (a) => 'Settings not saved: ' + attr(a, 'error'),
  'could not deliver a result; retrying': (a) => 'Could not yet hand the result of ' + attr(a, 'rpc') +
    ' to Quillmere: ' + attr(a, 'error') + (attr(a, 'retry_in') ? ' — trying again in ' + a.retry_in + '.' : ''),
  'giving up delivering a result': (a) => 'Gave up handing the result of ' + attr(a, 'rpc') + ' to Quillmere: ' + attr(a, 'error'),
  'could not confirm that the server took a result': (a) => 'Quillmere did not confirm that it took the result of ' +
    attr(a, 'rpc') + ': ' + attr(a, 'error'),
  'the computer was asleep during a wait': (a) => 'The computer was asleep for ' + attr(a, 'asleep') + '.',
  'could not ship agent logs': (a) => 'Could not send the activity to Quillmere: ' + attr(a, 'error'),
  'could not read the stored client secret': (a) => 'The stored client secret cannot be opened: ' + attr(a, 'error'),
};

// A status means the server, or the proxy on the way, answered: the
// address was reached, and what it said is what to act on.
function pollFailure(a) {
  const status = attr(a, 'status');
  if (!status) return 'Could not reach Quillmere: ' + attr(a, 'error');
  if (status === '407') return 'The proxy asks for a login (HTTP 407): ' + attr(a, 'error');
  return 'Quillmere answered HTTP ' + status + ': ' + attr(a, 'error');
}

function sentence(e) {
  const make = SENTENCES[e.message];
  const a = e.attrs && typeof e.attrs === 'object' ? e.attrs : {};
  return (make && make(a)) || String(e.message ?? '');
}

const attrsText = (e) => (e.attrs && typeof e.attrs === 'object'
  ? Object.entries(e.attrs).map(([k, v]) => ' ' + k + '=' + v).join('') : '');

// The line as the agent logged it: time, level, message, key=value pairs.
function rawLine(e) {
  return String(e.time ?? '') + ' ' + String(e.level ?? '').padEnd(5) + ' ' + (e.message ?? '') + attrsText(e);
}

function logLine(e) {
  const t = parse(e.time);
  const time = isNaN(t) ? e.time : clock(t);
  const level = String(e.level ?? '');
  const said = sentence(e);
  const details = String(e.message ?? '') + attrsText(e);
  const head = '<span class="time">' + esc(time) + '</span> <span class="lvl">' + esc(level.padEnd(5)) + '</span> ' +
    '<span class="msg">' + esc(said) + '</span>';
  // The log is one tab stop; its lines are reached with the arrow keys.
  const body = details === said ? head : '<details data-seq="' + esc(e.seq) + '"' + (openLines.has(String(e.seq)) ? ' open' : '') +
    '><summary tabindex="-1">' + head + '</summary><div class="raw">' + esc(details) + '</div></details>';
  return '<div class="' + esc(level.toLowerCase()) + '" data-line="' + esc(e.seq) + '">' + body + '</div>';
}

function paintLog() {
  const el = $('log');
  const floor = LEVELS[$('level').value] ?? 0;
  const shown = entries.filter((e) => (LEVELS[e.level] ?? 0) >= floor);
  const key = floor + '|' + entries.length + '|' + (entries[0]?.seq ?? '') + '|' + (entries.at(-1)?.seq ?? '') + '|' +
    new Date(agentNow()).toDateString();
  if (key === paintedLog) return; // unchanged: the reader's focus and place stay
  const sameDay = paintedLog.slice(paintedLog.lastIndexOf('|')) === key.slice(key.lastIndexOf('|'));
  const sameLevel = paintedLog.startsWith(floor + '|');
  paintedLog = key;
  const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= 8;
  // The lines already shown stay as they are (a screen reader announces
  // only the new ones, the reader's focus stays put): the oldest that left
  // the agent's ring go, the new ones are added at the end.
  const old = [...el.querySelectorAll(':scope > [data-line]')];
  const first = shown.length ? String(shown[0].seq) : '';
  const from = old.findIndex((d) => d.dataset.line === first);
  const kept = from < 0 ? [] : old.slice(from);
  if (sameDay && sameLevel && kept.length && kept.every((d, i) => d.dataset.line === String(shown[i]?.seq))) {
    old.slice(0, from).forEach((d) => d.remove());
    el.insertAdjacentHTML('beforeend', shown.slice(kept.length).map(logLine).join(''));
    if (atEnd) el.scrollTop = el.scrollHeight;
    return;
  }
  // Anything else (another level, a new day, the ring started again) is
  // painted afresh; a line the reader is on keeps the focus.
  const focusedSeq = el.contains(document.activeElement) ? document.activeElement.closest('details')?.dataset.seq : undefined;
  const hadFocus = el.contains(document.activeElement);
  el.innerHTML = shown.length ? shown.map(logLine).join('')
    : '<div class="empty">' + (entries.length ? 'No lines at this level.' : 'No activity yet.') + '</div>';
  if (atEnd) el.scrollTop = el.scrollHeight;
  if (hadFocus) {
    const line = focusedSeq === undefined ? null : el.querySelector('details[data-seq="' + CSS.escape(focusedSeq) + '"] > summary');
    (line || el).focus({ preventScroll: true });
  }
}

// Up and down move between the lines that unfold, Home and End to the
// first and the last; Enter unfolds (the browser's own).
function logKeys(event) {
  const lines = [...$('log').querySelectorAll('summary')];
  if (!lines.length || !['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return;
  const at = lines.indexOf(document.activeElement);
  const to = event.key === 'Home' ? 0 : event.key === 'End' ? lines.length - 1
    : event.key === 'ArrowDown' ? Math.min(at + 1, lines.length - 1) : at < 0 ? lines.length - 1 : Math.max(at - 1, 0);
  event.preventDefault();
  lines[to].focus();
}

// ---- Diagnostics

// What support needs, as text: the agent's own views only, so the secret,
// the token and a proxy password never get in (the agent masks them).
function diagnostics(answer, lines) {
  const s = answer?.status || {};
  const problems = Array.isArray(answer?.problems) ? answer.problems : [];
  const started = parse(answer?.started_at);
  return [
    'Quillmere Tally Agent — diagnostics',
    'Taken: ' + new Date(agentNow()).toISOString(),
    'Page: ' + location.origin,
    'Version: ' + (s.version || 'unknown'),
    'Running for: ' + (isNaN(started) ? 'unknown' : span(agentNow() - started)),
    'State: ' + (s.state || 'unknown') + ' — ' + (s.summary || ''),
    '',
    'Problems:',
    ...(problems.length ? problems.map((p) => '- ' + p.message + ' ' + p.action) : ['(none)']),
    '',
    'Status:',
    JSON.stringify(s, null, 2),
    '',
    'Settings (the client secret is never shown; a proxy password is masked):',
    JSON.stringify(answer?.config || {}, null, 2),
    '',
    'Recent activity, oldest first:',
    ...(lines.length ? lines.map(rawLine) : ['(none)']),
    '',
  ].join('\n');
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the clipboard API (or its permission): a selection and the copy command.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    document.body.append(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('the browser refused to copy');
  }
}

async function copyDiagnostics() {
  const note = $('copy-note');
  note.classList.remove('error');
  note.textContent = 'Collecting…';
  let answer = last?.answer;
  let lines = entries;
  try {
    const [status, logs] = await Promise.all([api('GET', '/api/status'), api('GET', '/api/logs?limit=300')]);
    answer = status;
    lines = Array.isArray(logs.entries) ? logs.entries : [];
  } catch {
    // The agent is not answering: the last views the page has are still worth sending.
  }
  try {
    await copyText(diagnostics(answer, lines));
    note.textContent = 'Copied. Paste it into your message to support.';
  } catch (err) {
    note.textContent = 'Could not copy: ' + err.message;
    note.classList.add('error');
  }
}

// ---- Polling, tests, saving

async function poll() {
  if (!$('auto').checked) return;
  const seq = ++pollSeq;
  try {
    const [status, logs] = await Promise.all([api('GET', '/api/status'), api('GET', '/api/logs?limit=300')]);
    if (seq < paintedSeq) return; // a later poll has already painted
    paintedSeq = seq;
    paintStatus(status);
    entries = Array.isArray(logs.entries) ? logs.entries : [];
    paintLog();
  } catch {
    if (seq < paintedSeq) return;
    paintedSeq = seq;
    setText($('summary'), 'Agent not responding');
    setDot('bad');
    setStale(true);
    paintFacts();
  }
}

// A test runs against the saved settings; one in progress shows its time on
// its button, which cancels it (the agent ends the test when the page
// stops waiting for it).
const running = { server: null, tally: null };

async function runTest(which) {
  if (running[which]) return running[which].abort();
  const button = $('test-' + which);
  const label = button.textContent;
  const control = new AbortController();
  running[which] = control;
  button.setAttribute('aria-busy', 'true');
  const unsaved = formState() !== savedForm;
  const started = performance.now();
  const tick = () => { button.textContent = 'Cancel test · ' + span(performance.now() - started); };
  tick();
  const ticker = setInterval(tick, TICK_MS);
  box(which, 'neutral', unsaved ? 'Testing the saved settings — you have unsaved changes…' : 'Contacting…');
  heldUntil[which] = Infinity; // polls must not paint over "Contacting…"
  try {
    const health = await api('POST', '/api/test-' + which, {}, control.signal);
    (which === 'server' ? paintServer : paintTally)(health);
    if (unsaved) {
      $(which + '-result').insertAdjacentHTML('beforeend',
        '<div class="hint">Tested the saved settings — you have unsaved changes.</div>');
    }
    heldUntil[which] = performance.now() + FRESH_MS;
    checkedAt[which] = agentNow();
  } catch (err) {
    heldUntil[which] = 0;
    if (control.signal.aborted) box(which, 'neutral', 'Test cancelled.');
    else box(which, 'bad', '<b>' + esc(err.message) + '</b>');
  } finally {
    clearInterval(ticker);
    running[which] = null;
    button.removeAttribute('aria-busy');
    button.textContent = label;
    paintFacts();
  }
}

// A refused save says which setting it is about: the message stands under
// that field, which is marked invalid and takes the focus, until an edit.
function showFieldError(name, message) {
  clearFieldError();
  const input = name ? fields.namedItem(name) : null;
  if (!(input instanceof HTMLElement)) return;
  const text = document.createElement('small');
  text.id = 'field-error';
  text.className = 'field-error';
  text.textContent = message;
  (input.closest('label') || input.parentElement).append(text);
  input.setAttribute('aria-invalid', 'true');
  input.setAttribute('aria-describedby', 'field-error');
  input.focus();
}

function clearFieldError() {
  $('field-error')?.remove();
  for (const input of Array.from(fields)) {
    if (input.getAttribute('aria-describedby') === 'field-error') {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
  }
}

async function save(event) {
  event.preventDefault();
  const button = $('save');
  const note = $('save-note');
  button.disabled = true;
  clearTimeout(noteTimer);
  note.classList.remove('error', 'warn');
  note.textContent = 'Saving…';
  const request = formRequest();
  const firstRun = last?.answer?.status?.state === 'unconfigured';
  // Only a typed secret is sent, as typed: saving other settings keeps the stored one.
  if (fields.client_secret.value !== '') request.client_secret = fields.client_secret.value;
  try {
    const view = await api('POST', '/api/config', request);
    clearFieldError();
    fields.client_secret.value = '';
    fillForm(view);
    if (companies) {
      refillCompanies(companies);
      fields.tally_company.value = view.tally_company || '';
      if (fields.tally_company.selectedIndex < 0) fields.tally_company.value = '';
      savedForm = formState();
      markDirty();
    }
    // Saved is not configured: what the agent still needs stays in view.
    const missing = (Array.isArray(view.missing) ? view.missing : []).map((key) => LABELS[key] || key);
    if (missing.length) {
      note.textContent = 'Saved. Still needed before the agent can connect: ' + missing.join(', ') + '.';
      note.classList.add('warn');
    } else {
      note.textContent = 'Saved.';
      noteTimer = setTimeout(() => { note.textContent = ''; }, FRESH_MS);
    }
    // A test result of the old settings must not stand beside the new ones.
    heldUntil.server = heldUntil.tally = 0;
    poll();
    // The first complete settings: Tally is checked at once, so that the page
    // never shows all well for a Tally nobody has reached yet.
    if (firstRun && !missing.length && !running.tally) runTest('tally');
  } catch (err) {
    // A failed save stays, in the error colour, until the next change.
    note.textContent = 'Not saved: ' + err.message;
    note.classList.add('error');
    showFieldError(err.field, err.message);
  } finally {
    button.disabled = false;
  }
}

function edited() {
  const note = $('save-note');
  if (note.classList.contains('error')) {
    note.classList.remove('error');
    note.textContent = '';
    clearFieldError();
  }
  markDirty();
}

async function start() {
  $('test-server').addEventListener('click', () => runTest('server'));
  $('test-tally').addEventListener('click', () => runTest('tally'));
  $('copy').addEventListener('click', copyDiagnostics);
  $('level').addEventListener('change', paintLog);
  $('log').addEventListener('keydown', logKeys);
  // Unfolded lines stay unfolded across repaints.
  $('log').addEventListener('toggle', (event) => {
    const seq = event.target.dataset?.seq;
    if (seq !== undefined) event.target.open ? openLines.add(seq) : openLines.delete(seq);
  }, true);
  form.addEventListener('submit', save);
  form.addEventListener('input', edited);
  form.addEventListener('change', edited);
  try {
    fillForm(await api('GET', '/api/config'));
  } catch (err) {
    $('summary').textContent = err.message;
  }
  poll();
  setInterval(poll, POLL_MS);
  setInterval(() => { if (last && !last.stale) paintFacts(); }, TICK_MS);
}

start();
