// Helpers of the desktop end-to-end tests: processes, the X tools, a loopback HTTP server and
// a small WebDriver client over fetch(). Everything talks to loopback or the test's own X
// display only.
import { spawn, execFile } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The limits written in the tests are what a quiet machine needs. Each wait ends as soon as its
// condition holds, so a longer limit costs nothing when things work, and a loaded machine (a CI
// runner with two cores, a stress run) needs several times as long: every limit of a wait is
// stretched by this factor (E2E_WAIT_SCALE, 3 by default).
export const WAIT_SCALE = Number(process.env.E2E_WAIT_SCALE) || 3;

// Polls `fn` until it returns something truthy. An error marked `fatal` (a lost WebDriver
// session, a program that is gone) ends the wait at once: the condition can no longer come.
export async function waitFor(what, fn, timeoutMs = 15000, stepMs = 100) {
  const end = Date.now() + timeoutMs * WAIT_SCALE;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (e?.fatal) throw new Error(`gave up waiting for ${what}: ${e.message}`);
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} after ${timeoutMs * WAIT_SCALE} ms (last: ${String(last)})`);
    await sleep(stepMs);
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// What the program under test is. The shell's smoke program carries a test page with a few
// extra commands; the real program carries the real page.
export function programProfile(program) {
  if (basename(program) === 'shell_gtk_smoke') {
    return { program, smoke: true, title: 'Shell Smoke', name: 'Smoke', mounted: `return document.querySelector('#root')?.dataset.mounted === '1';` };
  }
  return { program, smoke: false, title: 'KAVREL - Halvenmark', name: 'KAVREL', mounted: `return document.querySelector('[data-testid=app]') !== null;` };
}

// A private home for one program run, so its configuration and page storage never touch the
// user's. Given the test, it is removed when the test ends.
// Any process of the program under test still running in it then (one a lost session or a
// restart left behind) is ended by its PID first.
export function makeHome(t = null) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrel-e2e-'));
  const home = {
    dir,
    env: {
      HOME: dir,
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
    },
    remove() {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
  t?.defer(() => {
    const program = globalThis.e2eProfile?.program;
    if (program) for (const pid of programsInHome(program, dir)) process.kill(pid, 'SIGKILL');
    home.remove();
  });
  return home;
}

// The runner gives the tests a session bus and a runtime folder of their own, which the
// programs (and the accessibility bus the toolkit starts) use.
export function testEnv(extra = {}) {
  return { ...process.env, ...extra };
}

// A started process with its output kept for failure messages, and written to `logFile` too
// when one is given (children that inherit its output, such as the web process, land there).
export function start(cmd, args, env, logFile = null, stdio = ['ignore', 'pipe', 'pipe']) {
  const child = spawn(cmd, args, { env, stdio });
  let output = '';
  // Written at once, so a test that fails right after sees every line in the file.
  const keep = (d) => {
    output += d;
    if (logFile) appendFileSync(logFile, d);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (e) => {
      keep(`(${cmd} failed to start: ${e.message})\n`);
      resolve({ code: null, signal: null, error: e });
    });
  });
  return {
    child,
    exited,
    output: () => output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null || !child.pid) return;
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
    },
  };
}

export function run(cmd, args, env = process.env) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- X ----

// An X server of the test's own, for a program that must not share windows with the other
// tests, with openbox on it when `windowManager` is set. Resolves to its DISPLAY value once a
// client can open it (and the window manager manages its screen).
//
// It may be started inside another network namespace, where the display numbers of the servers
// outside look free: a server there would take over their socket path in /tmp/.X11-unix (and
// remove it when it ends), and their sandboxed web processes could no longer reach their display.
// So the number is one whose path does not exist, claimed by a lock file that every namespace
// sees (the X convention, /tmp/.X<n>-lock, which Xvfb started with -displayfd does not write).
// A server that said it was ready and still cannot be opened has been seen on a loaded machine:
// it is given up, with what it said, for the next number, up to three times.
export async function startDisplay(t, { windowManager = false } = {}) {
  let failures = 0;
  for (let n = 10; n < 200 && failures < 3; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || !claimDisplay(n)) continue;
    const display = `:${n}`;
    const lock = `/tmp/.X${n}-lock`;
    const server = start('Xvfb', [display, '-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
      process.env, null, ['ignore', 'pipe', 'pipe', 'pipe']);
    // Xvfb writes the number to the descriptor once it accepts clients.
    const ready = await new Promise((resolve) => {
      let text = '';
      server.child.stdio[3]?.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(true);
      });
      server.exited.then(() => resolve(false));
    });
    if (!ready) {
      rmSync(lock, { force: true });
      continue; // taken meanwhile by a server that keeps no lock
    }
    const env = { ...process.env, DISPLAY: display };
    const wm = windowManager ? start('openbox', ['--sm-disable'], env) : null;
    const stop = async () => {
      await wm?.stop();
      await server.stop();
      rmSync(lock, { force: true });
    };
    const opens = await run('xdpyinfo', [], env).then(() => true, () => false);
    const managed = opens && (!wm || await managedBy(wm, env));
    if (managed) {
      t.defer(stop);
      return display;
    }
    failures++;
    console.error(`display ${display} did not start; Xvfb said:\n${server.output()}` +
      (wm ? `openbox said:\n${wm.output()}` : ''));
    await stop();
  }
  throw new Error(failures ? 'no display could be started' : 'no free X display number');
}

// Whether the window manager comes to manage the display before it ends or the wait runs out.
async function managedBy(wm, env) {
  const end = Date.now() + 10000 * WAIT_SCALE;
  while (Date.now() < end && wm.child.exitCode === null && wm.child.signalCode === null) {
    if (await run('wmctrl', ['-m'], env).then(() => true, () => false)) return true;
    await sleep(100);
  }
  return false;
}

// Creates the lock file of display `n`, or takes over one whose process is gone.
function claimDisplay(n) {
  const lock = `/tmp/.X${n}-lock`;
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      writeFileSync(lock, `${String(process.pid).padStart(10)}\n`, { flag: 'wx' });
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      const owner = Number(readFileSync(lock, 'utf8').trim());
      if (owner && alive(owner)) return false;
      rmSync(lock, { force: true });
    }
  }
  return false;
}

// The ids of the viewable windows whose name is exactly `title`.
export async function findWindows(title) {
  let out;
  try {
    out = (await run('xdotool', ['search', '--onlyvisible', '--name', `^${escapeRegex(title)}$`])).toString();
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  return out.split('\n').filter(Boolean);
}

export async function findWindowsOfClass(cls) {
  try {
    const out = (await run('xdotool', ['search', '--onlyvisible', '--class', `^${escapeRegex(cls)}$`])).toString();
    return out.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function escapeRegex(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export async function windowGeometry(id) {
  const info = (await run('xwininfo', ['-id', id])).toString();
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapState: /Map State:\s+(\w+)/.exec(info)?.[1],
  };
}

// The colour of one screen pixel as [r, g, b] (a root-window screenshot, as the user sees it).
export async function screenPixel(x, y) {
  const out = (await run('import', ['-silent', '-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'rgb:-'])).subarray(0, 3);
  return [out[0], out[1], out[2]];
}

// ---- a loopback web server for foreign pages and frames ----

export async function startForeignServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>foreign</title><p id="foreign">foreign page</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A loopback server that answers every request with one fixed body, and keeps what it was asked.
export async function startAnswerServer(contentType, body) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Content-Type': contentType });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// ---- processes ----

// The process that shows the X window.
export async function windowPid(id) {
  return Number((await run('xdotool', ['getwindowpid', id])).toString().trim());
}

// The command line of a running process, argument by argument.
export function processArgs(pid) {
  return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
}

export function processEnv(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')) {
    const eq = entry.indexOf('=');
    if (eq > 0) env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}

// What a process does within `ms` (stretched as every wait): its exit, or null.
export function exitWithin(proc, ms) {
  let timer;
  return Promise.race([proc.exited, new Promise((r) => (timer = setTimeout(() => r(null), ms * WAIT_SCALE)))])
    .finally(() => clearTimeout(timer));
}

// A process's name, state, parent and CPU time so far (user and system, in clock ticks), from
// /proc/PID/stat; throws once it is gone.
export function processStat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The name may hold spaces and parentheses; the fields after it are plain numbers.
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return {
    pid: Number(pid),
    name: text.slice(text.indexOf('(') + 1, close),
    state: fields[0],
    ppid: Number(fields[1]),
    ticks: Number(fields[11]) + Number(fields[12]),
  };
}

// Every process running now, as processStat gives it; those that end meanwhile are left out.
export function processes() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      found.push(processStat(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// `root` and every process below it, parents before their children.
export function processTree(root) {
  const all = processes();
  const children = new Map();
  for (const p of all) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p.pid) ?? []) walk(c);
  };
  walk(all.find((p) => p.pid === root) ?? { pid: root, name: '?', state: '?', ppid: 0, ticks: 0 });
  return out;
}

// Running, that is: neither gone nor a zombie nobody has collected yet.
export function alive(pid) {
  try {
    return processStat(pid).state !== 'Z';
  } catch {
    return false;
  }
}

// The running processes of `program` that live in the private home `dir`: only ones a test
// started (directly, or through a restart of one it started) can carry that home.
export function programsInHome(program, dir) {
  const found = [];
  for (const { pid, state } of processes()) {
    try {
      if (state !== 'Z' && processArgs(pid)[0] === program && processEnv(pid).HOME === dir) found.push(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// ---- WebDriver ----

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Errors after which a session cannot answer again.
const LOST = new Set(['invalid session id']);
const REQUEST_MS = 120000;
// Long enough for any page-side wait of callHost.
export const SCRIPT_MS = 100000;

export class WebDriver {
  // `signal` (a test's) cuts off requests still in flight when the test ends.
  constructor(base, signal = null) {
    this.base = base;
    this.signal = signal;
    this.session = null;
  }

  // `bound`: cut off with the test. Clean-up runs after the test has ended, so it is not.
  async request(method, path, body, { bound = true, ms = REQUEST_MS } = {}) {
    const timeout = AbortSignal.timeout(ms);
    let res;
    let text;
    try {
      res = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: this.signal && bound ? AbortSignal.any([this.signal, timeout]) : timeout,
      });
      text = await res.text();
    } catch (e) {
      // No driver to answer, or none within a minute: nothing more will come from this one.
      const err = new Error(`${method} ${path}: ${e?.cause?.message ?? e?.message ?? e}`);
      err.fatal = true;
      throw err;
    }
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new Error(`${method} ${path}: HTTP ${res.status}: ${text}`);
    }
    if (!res.ok) {
      const v = json.value ?? {};
      const err = new Error(`${method} ${path}: HTTP ${res.status} ${v.error}: ${v.message}`);
      err.webdriver = v.error;
      err.fatal = LOST.has(v.error);
      throw err;
    }
    return json.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  async newSession(binary, args) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value.capabilities;
  }

  async deleteSession() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.request('DELETE', `/session/${id}`, undefined, { bound: false, ms: 20000 });
  }

  url() {
    return this.request('GET', this.s('/url'));
  }
  title() {
    return this.request('GET', this.s('/title'));
  }
  exec(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }
  async element(css) {
    const v = await this.request('POST', this.s('/element'), { using: 'css selector', value: css });
    return v;
  }
  async elements(css) {
    return this.request('POST', this.s('/elements'), { using: 'css selector', value: css });
  }
  click(element) {
    return this.request('POST', this.s(`/element/${element[ELEMENT_KEY]}/click`), {});
  }
  displayed(element) {
    return this.request('GET', this.s(`/element/${element[ELEMENT_KEY]}/displayed`));
  }
  switchToFrame(element) {
    return this.request('POST', this.s('/frame'), { id: element });
  }
  switchToTop() {
    return this.request('POST', this.s('/frame'), { id: null });
  }
  setTimeouts(t) {
    return this.request('POST', this.s('/timeouts'), t);
  }
}

// A WebKitWebDriver of the test's own, stopped when the test ends. Its output (the programs it
// starts and their web processes write to it too) goes to <t.dir>/<name>.log, printed if the test
// fails. `prefix` runs it through another command (for example one that enters a namespace).
export async function startDriver(t, env, { name = 'driver', prefix = [], args = [] } = {}) {
  const port = await freePort();
  const logFile = join(t.dir, `${name}.log`);
  const argv = [...prefix, 'WebKitWebDriver', `--port=${port}`, ...args];
  const proc = start(argv[0], argv.slice(1), env, logFile);
  t.log(`${name} (${logFile})`, logFile);
  t.defer(() => proc.stop());
  const driver = new WebDriver(`http://127.0.0.1:${port}`, t.signal);
  await waitFor(name, async () => {
    if (proc.child.exitCode !== null || proc.child.signalCode !== null) {
      throw Object.assign(new Error(`${name} has ended`), { fatal: true });
    }
    return (await driver.request('GET', '/status').catch((e) => ({ down: e }))).ready === true;
  }, 30000);
  return { driver, proc };
}

// A fresh program under a fresh WebDriver session, with its page mounted (`mounted` is a script
// returning whether it is). When the test ends the session is closed and any process of the
// program still running in `home` is ended by its PID, so nothing a lost session left behind
// reaches the next test.
//
// The driver gives the program an inspector port that it found free a moment before; on a busy
// machine another process can take it in between, and the session would never open. The
// program says so at once in the driver's log, and a fresh driver picks another port.
export async function openSession(t, { home, mounted, args = [], env = {}, program = globalThis.e2eProfile?.program, driverOptions = {} }) {
  if (program !== globalThis.e2eProfile?.program) {
    t.defer(() => {
      for (const pid of programsInHome(program, home.dir)) process.kill(pid, 'SIGKILL');
    });
  }
  for (let attempt = 1; ; attempt++) {
    const name = `${driverOptions.name ?? 'driver'}${attempt > 1 ? `-${attempt}` : ''}`;
    const wd = await startDriver(t, testEnv({ ...home.env, ...env }), { ...driverOptions, name });
    const { driver } = wd;
    t.defer(() => driver.deleteSession().catch(() => {}));
    const opening = driver.newSession(program, ['--automation', ...args]);
    let outcome = null;
    opening.then(() => (outcome = 'open'), () => (outcome = 'failed'));
    const taken = () => wd.proc.output().includes(INSPECTOR_TAKEN);
    await waitFor('the session to open', async () => outcome || taken(), 150000, 200);
    if (outcome !== 'open' && taken()) {
      opening.catch(() => {});
      await wd.proc.stop();
      for (const pid of programsInHome(program, home.dir)) process.kill(pid, 'SIGKILL');
      if (attempt === 3) throw new Error('the inspector port of the program was taken three times');
      console.log(`      (${t.name}: the inspector port was taken; a fresh driver tries another)`);
      continue;
    }
    const capabilities = await opening;
    await driver.setTimeouts({ script: SCRIPT_MS });
    await waitForMount(driver, mounted);
    return { ...wd, capabilities };
  }
}

const INSPECTOR_TAKEN = 'Failed to start remote inspector server';

// The page mounts late on a loaded machine (a sanitizer build starting its web process); the
// wait ends when it mounts, or at once when the session is lost.
export function waitForMount(driver, mounted, what = 'the page to mount') {
  return waitFor(what, () => driver.exec(mounted), 60000, 200);
}

// The page side of a call, as the page's own shell library makes it: a "shell:call" event
// with a JSON text, answered by a "shell:reply" event. String ids keep these calls apart from
// the page's own numbered ones. The reply comes back parsed, with its exact text as \`text\`
// (values that cross WebDriver lose their key order).
export const CALL_SCRIPT = `
const [id, cmd, payload, waitMs, done] = arguments;
const timer = setTimeout(() => done({ timeout: true }), waitMs);
const onReply = (e) => {
  let m;
  try { m = JSON.parse(e.detail); } catch (_) { return; }
  if (m.id !== id) return;
  document.removeEventListener('shell:reply', onReply);
  clearTimeout(timer);
  done({ ...m, text: e.detail });
};
document.addEventListener('shell:reply', onReply);
document.dispatchEvent(new CustomEvent('shell:call', { detail: JSON.stringify({ id, cmd, ...payload }) }));
`;

let nextCall = 1;
export async function callHost(driver, cmd, payload = { args: {} }, waitMs = 5000) {
  return driver.execAsync(CALL_SCRIPT, [`e2e-${nextCall++}`, cmd, payload, Math.min(waitMs * WAIT_SCALE, SCRIPT_MS - 5000)]);
}

export function readText(path) {
  return readFileSync(path, 'utf8');
}

/**
 * Runs `body(t)` as a script of its own, outside the harness (inside namespaces it was started
 * in, say), with a `t` like the harness's: on failure it prints the error and the end of every
 * log given to `t.log`; then it runs the clean-ups last first, each even when one before it
 * failed; then it ends the process, with 1 on failure. `timeLimitMs` aborts `t.signal` and fails
 * the run when the body takes longer.
 */
export async function runAlone(name, dir, body, { timeLimitMs = 0 } = {}) {
  const cleanups = [];
  const logs = [];
  const abort = new AbortController();
  const t = { name, dir, signal: abort.signal, defer: (fn) => cleanups.push(fn), log: (logName, source) => logs.push([logName, source]) };
  const timer = timeLimitMs > 0 ? setTimeout(() => abort.abort(), timeLimitMs) : null;
  let failed = false;
  try {
    await Promise.race([
      body(t),
      new Promise((_, reject) => abort.signal.addEventListener('abort', () => reject(new Error(`timed out after ${timeLimitMs} ms`)))),
    ]);
  } catch (e) {
    failed = true;
    console.error(String(e?.stack ?? e));
    for (const [logName, source] of logs) {
      let content;
      try {
        content = typeof source === 'function' ? String(source()) : readFileSync(source, 'utf8');
      } catch (err) {
        content = `(unreadable: ${err.message})`;
      }
      console.error(`--- ${logName}\n${content.split('\n').slice(-150).join('\n')}`);
    }
  } finally {
    if (timer) clearTimeout(timer);
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        console.error(`clean-up failed: ${e?.message ?? e}`);
      }
    }
  }
  process.exit(failed ? 1 : 0);
}
