// A stand-in for the agent's settings console, for developing the page and
// taking screenshots without the agent: it serves src/ui/web/ and answers the
// six API routes with records shaped like the agent's. Tests steer it through
// the returned `state`.
//
//   node stub-server.js [port]     serve on 127.0.0.1 (default: a free port)
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../../src/ui/web/', import.meta.url));
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.ico': 'image/x-icon', '.woff2': 'font/woff2',
};

export function sampleState() {
  const now = Date.now();
  const at = (secondsAgo) => new Date(now - secondsAgo * 1000).toISOString();
  return {
    config: {
      server_url: 'https://erp.sharma-traders.in',
      client_id: 'ta_7f3c91d2',
      has_client_secret: true,
      secret_storage: 'Windows DPAPI (machine scope)',
      proxy: '',
      tally_host: '127.0.0.1',
      tally_port: 9000,
      tally_encoding: 'utf16le',
      tally_timeout_ms: 180000,
      tally_company: 'Sharma Traders 2025-26',
      config_path: 'C:\\ProgramData\\QuillmereTallyAgent\\config.json',
      ui_port: 9765,
      missing: [],
    },
    status: {
      state: 'idle',
      version: '0.2.0',
      summary: 'Connected — last request 14:03:09',
      server: { ok: true, base_url: 'https://erp.sharma-traders.in', client_id: 'ta_7f3c91d2', duration_ms: 0 },
      tally: { ok: true, message: 'Tally answered in 412 ms' },
      instance_id: 'a3f9c0d27b1e4c55',
      last_poll_at: at(2),
      last_rpc: { id: 'rpc_1842', outcome: 'answered', status: 200, elapsed_ms: 412, at: at(40) },
      counts: { answered: 128, not_sent: 1, unknown: 0, polls: 311 },
      signed_in_at: at(8000),
      server_checked_at: at(2),
      settings_changed_at: at(9000),
    },
    // The agent's clock in the status answer: null follows the real one.
    now: null,
    startedAt: at(9000),
    entries: [
      { seq: 1, time: at(90000), level: 'INFO', message: 'agent initialised', attrs: { version: '0.2.0', config: 'C:\\ProgramData\\QuillmereTallyAgent\\config.json', secret_storage: 'Windows DPAPI (machine scope)' } },
      { seq: 2, time: at(89999), level: 'INFO', message: 'config UI listening', attrs: { url: 'http://127.0.0.1:9765' } },
      { seq: 3, time: at(89999), level: 'INFO', message: 'relay started', attrs: { version: '0.2.0', instance: 'a3f9c0d27b1e4c55', hostname: 'ACCOUNTS-PC' } },
      { seq: 4, time: at(840), level: 'WARN', message: 'poll failed', attrs: { error: 'POST https://erp.sharma-traders.in/backend/tally-agent/v3/poll: connection timed out', retry_in: '2s' } },
      { seq: 5, time: at(780), level: 'INFO', message: 'relayed a request', attrs: { rpc: 'rpc_1841', outcome: 'answered', status: '200', ms: '388', bytes: '18211', truncated: 'false' } },
      { seq: 6, time: at(300), level: 'WARN', message: 'could not deliver a result; retrying', attrs: { rpc: 'rpc_1837', error: 'Quillmere answered HTTP 502', retry_in: '1s' } },
      { seq: 7, time: at(40), level: 'INFO', message: 'relayed a request', attrs: { rpc: 'rpc_1842', outcome: 'answered', status: '200', ms: '412', bytes: '20544', truncated: 'false' } },
    ],
    tallyHealth: {
      ok: true, address: '127.0.0.1:9000', encoding: 'utf16le',
      companies: [
        { name: 'Sharma Traders 2025-26', guid: 'g1', books_from: '20250401', last_voucher_date: '20251212', alt_master_id: '912', alt_voucher_id: '4410', is_active: true },
        { name: 'Sharma Traders 2024-25', guid: 'g2', books_from: '20240401', last_voucher_date: '20250331', alt_master_id: '870', alt_voucher_id: '3981', is_active: false },
      ],
      active_company: 'Sharma Traders 2025-26',
      duration_ms: 37,
    },
    serverHealth: {
      ok: true, base_url: 'https://erp.sharma-traders.in', client_id: 'ta_7f3c91d2',
      agent_id: 'ag_19', agent_name: 'Accounts PC', server_time: at(0), duration_ms: 184,
    },
    testDelayMs: 0,
    // Canned failures by route ("POST /api/config"): {status, body}; a body
    // that is text goes out as plain text, as the console's guard answers.
    failures: {},
    // The agent-level problems the status lists.
    problems: [],
  };
}

// The agent's view after a save: present keys set their field, a present
// client_secret sets or clears the stored secret; nothing else changes.
function applySave(state, body) {
  const c = state.config;
  for (const key of ['server_url', 'client_id', 'proxy', 'tally_host', 'tally_port', 'tally_encoding', 'tally_timeout_ms', 'tally_company']) {
    if (body[key] != null) c[key] = body[key];
  }
  if (body.client_secret != null) c.has_client_secret = body.client_secret !== '';
  // As the relay does: changed settings have not been accepted yet.
  state.status.settings_changed_at = new Date().toISOString();
  delete state.status.signed_in_at;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startStub({ port = 0, state = sampleState() } = {}) {
  const json = (res, status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(value) + '\n');
  };
  const routes = {
    'GET /api/status': (req, res) => {
      const now = state.now ?? new Date().toISOString();
      json(res, 200, {
        config: state.config, status: state.status, problems: state.problems,
        now, started_at: state.startedAt, uptime_ms: Math.max(0, Date.parse(now) - Date.parse(state.startedAt)),
      });
    },
    'GET /api/config': (req, res) => json(res, 200, state.config),
    'GET /api/logs': (req, res, url) => {
      const limit = Number(url.searchParams.get('limit')) || 200;
      json(res, 200, { entries: state.entries.slice(-limit) });
    },
    'POST /api/config': async (req, res, url, body) => {
      let parsed;
      try { parsed = JSON.parse(body); } catch (err) {
        return json(res, 400, { error: 'could not read the submitted settings: ' + err.message });
      }
      applySave(state, parsed);
      json(res, 200, state.config);
    },
    'POST /api/test-tally': async (req, res) => { await sleep(state.testDelayMs); json(res, 200, state.tallyHealth); },
    'POST /api/test-server': async (req, res) => { await sleep(state.testDelayMs); json(res, 200, state.serverHealth); },
  };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = '';
    for await (const chunk of req) body += chunk;
    const name = req.method + ' ' + url.pathname;
    const failure = state.failures[name];
    if (failure && typeof failure.body === 'string') {
      res.writeHead(failure.status, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end(failure.body + '\n');
    }
    if (failure) return json(res, failure.status, failure.body);
    if (routes[name]) return routes[name](req, res, url, body);
    const path = normalize(join(WEB, url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname)));
    if (!path.startsWith(WEB)) return res.writeHead(404).end();
    try {
      const data = await readFile(path);
      res.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
    }
  });

  const listen = (p) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(p, '127.0.0.1', () => { server.off('error', reject); resolve(server.address().port); });
  });
  const boundPort = await listen(port);
  return {
    url: `http://127.0.0.1:${boundPort}/`,
    state,
    // Stops listening and drops open connections, as a stopped agent would.
    stop: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); }),
    // Listens again on the same port.
    resume: () => listen(boundPort),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const stub = await startStub({ port: Number(process.argv[2]) || 0 });
  console.log(`stub settings console at ${stub.url}`);
}
