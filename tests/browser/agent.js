// Runs the real agent the way a user would: build/quillmere-tally-agent in
// console mode with its own data directory (QUILLMERE_TALLY_AGENT_DIR), its
// own test-only lock (QUILLMERE_TALLY_AGENT_TEST_LOCK) and a config.json that
// points it at the two simulators, each on a free port.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './browser.js';

export const BUILD = resolve(process.env.BUILD_DIR || fileURLToPath(new URL('../../build', import.meta.url)));
export const AGENT = join(BUILD, 'quillmere-tally-agent');
export const CLIENT_ID = 'ta_browser_test';
export const CLIENT_SECRET = 'browser-test-secret';
// A company name with markup characters, to show the page prints it as text.
export const COMPANY = 'Sharma & Sons <i class="injected">Pvt</i> "Ltd"';

// How each simulator is started. This is the one place that knows their
// command lines; each must listen on 127.0.0.1 and print its address
// (http://127.0.0.1:PORT) on standard output or standard error.
const SIMULATORS = {
  quillmere: () => [join(BUILD, 'quillmere-sim'), ['--port', '0', '--client-id', CLIENT_ID, '--client-secret', CLIENT_SECRET]],
  tally: (company) => [join(BUILD, 'tally-sim'), ['--port', '0', '--company', company]],
};

// Why the real agent cannot run here yet, or '' when it can.
export function missing() {
  const needed = [AGENT, join(BUILD, 'quillmere-sim'), join(BUILD, 'tally-sim')];
  const absent = needed.filter((file) => !existsSync(file));
  return absent.length ? `not built yet: ${absent.join(', ')}` : '';
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The harnesses this process made, for their lock names.
let harnesses = 0;

// Starts a simulator into sims[name] and resolves once its output names its
// address, which it adds there as url and port.
function startSimulator(sims, name, ...options) {
  const [file, args] = SIMULATORS[name](...options);
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  sims[name] = { child };
  return new Promise((resolveUrl, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${name} simulator printed no address:\n${seen}`)), 15000);
    const look = (chunk) => {
      seen += chunk;
      const match = /http:\/\/127\.0\.0\.1:(\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        Object.assign(sims[name], { url: match[0], port: Number(match[1]) });
        resolveUrl();
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${name} simulator exited with ${code}:\n${seen}`)); });
  });
}

async function ended(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return true;
  return Promise.race([new Promise((r) => child.once('exit', () => r(true))), sleep(ms).then(() => false)]);
}

async function stopProcess(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  if (!(await ended(child, 10000))) {
    child.kill('SIGKILL');
    await ended(child, 5000);
  }
}

// The agent with both simulators. start() and stop() run and end the agent
// alone (Ctrl-C, as in a console), keeping its data directory; close() ends
// everything and removes the directory. Tally lists the one company given;
// quillmereURL is the Quillmere simulator's address (its /sim/ admin API).
export async function startAgentWithSimulators({ company = COMPANY } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qta-browser-'));
  // A lock of this harness's own (test-only), so that agents of tests that
  // run at the same time, and a real agent on this computer, never refuse
  // each other.
  const lockName = `browser-${process.pid}-${++harnesses}`;
  const sims = {};
  let agent;
  let log = '';
  const uiPort = await freePort();
  const url = `http://127.0.0.1:${uiPort}/`;

  const harness = {
    url,
    configPath: join(dir, 'config.json'),

    async start() {
      agent = spawn(AGENT, ['console'], {
        env: { ...process.env, QUILLMERE_TALLY_AGENT_DIR: dir, QUILLMERE_TALLY_AGENT_TEST_LOCK: lockName },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      agent.stdout.on('data', (c) => { log += c; });
      agent.stderr.on('data', (c) => { log += c; });
      const deadline = Date.now() + 20000;
      while (Date.now() < deadline) {
        if (agent.exitCode !== null) throw new Error(`the agent exited with ${agent.exitCode}:\n${log}`);
        try {
          if ((await fetch(url + 'api/status')).ok) return;
        } catch { /* not listening yet */ }
        await sleep(100);
      }
      throw new Error(`the agent's settings console did not answer at ${url}:\n${log}`);
    },

    stop: () => stopProcess(agent, 'SIGINT'),

    // Calls the agent's API as the page does.
    async api(method, path, body) {
      const res = await fetch(url + path.replace(/^\//, ''), {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`${method} ${path}: HTTP ${res.status}: ${await res.text()}`);
      return res.json();
    },

    async close() {
      await stopProcess(agent, 'SIGINT');
      for (const sim of Object.values(sims)) await stopProcess(sim.child);
      rmSync(dir, { recursive: true, force: true });
    },
  };

  try {
    await startSimulator(sims, 'quillmere');
    harness.quillmereURL = sims.quillmere.url;
    await startSimulator(sims, 'tally', company);
    // No secret here: the store seals it, so it goes in through the page.
    writeFileSync(harness.configPath, JSON.stringify({
      server: { base_url: sims.quillmere.url, client_id: CLIENT_ID },
      tally: { host: '127.0.0.1', port: sims.tally.port, encoding: 'utf16le', timeout_ms: 15000 },
      ui: { port: uiPort },
    }, null, 2));
    await harness.start();
  } catch (err) {
    await harness.close();
    throw err;
  }
  return harness;
}
