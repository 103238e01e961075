// The desktop end-to-end harness.
//
// main.mjs imports every *.test.mjs file of this folder in name order; each file registers its
// tests while it is imported:
//
//   describe(name, body)           a group; `body` runs at once and registers tests and hooks.
//   test(name, fn, options?)       fn(t). options: { timeoutMs = 180000, alongside = false }.
//                                  An `alongside` test starts before the others and runs beside
//                                  them, for long waits that must not lengthen the run; it must
//                                  not share windows or a display with the others.
//   beforeEach(fn), afterEach(fn)  fn(t), around every test of the group, within its time limit.
//
// `t`, one per test:
//   t.name                         "<group> > <test>".
//   t.dir                          a folder of the test's own inside the run's folder.
//   t.signal                       an AbortSignal that fires when the test runs out of time.
//   t.defer(fn)                    clean-up, run last in first out once the test ends, however
//                                  it ends (failure, time limit, lost session).
//   t.log(name, source)            printed when the test fails: a file path, or a function that
//                                  returns the text.
//
// Every test owns what it starts, so a failure, a failing clean-up or a lost session in one test
// never reaches the next one. lib.mjs has the pieces, each tied to `t`:
//   openSession(t, { home, mounted, args, env })   a fresh program under a fresh WebDriver
//                                  session, page mounted; ended (by PID if need be) afterwards.
//   startDriver(t, env, { name, prefix, args })     a WebKitWebDriver alone.
//   makeHome(t), startDisplay(t)   a private home; an X server of the test's own (safe to start
//                                  inside another network namespace).
//   start(cmd, args, env, logFile) a process whose output is also written to logFile.
// Driver, program and web-process output lands in t.dir and is printed if the test fails.
// The run ends with "N passed, N failed" over every registered test.
// E2E_ONLY=<text> runs only the tests whose name contains the text.
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const groups = [];
let current = null;

export function describe(name, body) {
  current = { name, tests: [], beforeEach: [], afterEach: [] };
  groups.push(current);
  try {
    body();
  } finally {
    current = null;
  }
}

export function test(name, fn, options = {}) {
  if (!current) throw new Error(`test "${name}" outside describe()`);
  const opts = typeof options === 'number' ? { timeoutMs: options } : options;
  current.tests.push({ name, fn, timeoutMs: opts.timeoutMs ?? 180000, alongside: opts.alongside === true });
}
export function beforeEach(fn) {
  current.beforeEach.push(fn);
}
export function afterEach(fn) {
  current.afterEach.push(fn);
}

const CLEANUP_MS = 60000;
const LOG_LINES = 150;

function runDir() {
  const dir = process.env.E2E_RUN_DIR || mkdtempSync(join(tmpdir(), 'kavrel-e2e-run-'));
  mkdirSync(dir, { recursive: true });
  return dir;
}

function limit(promise, ms, what, onTimeout) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        onTimeout?.();
        reject(new Error(`${what} timed out after ${ms} ms`));
      }, ms);
    }),
  ]);
}

const indent = (text) => `      ${String(text).split('\n').join('\n      ')}`;

function logText(source) {
  try {
    const text = typeof source === 'function' ? String(source()) : readFileSync(source, 'utf8');
    const lines = text.trimEnd().split('\n');
    const head = lines.length > LOG_LINES ? `(last ${LOG_LINES} of ${lines.length} lines)\n` : '';
    return head + lines.slice(-LOG_LINES).join('\n');
  } catch (e) {
    return e.code === 'ENOENT' ? '(nothing written)' : `(unreadable: ${e.message})`;
  }
}

async function runOne(group, spec, dir) {
  const name = `${group.name} > ${spec.name}`;
  const abort = new AbortController();
  const cleanups = [];
  const logs = [];
  const t = {
    name,
    dir,
    signal: abort.signal,
    defer: (fn) => cleanups.push(fn),
    log: (logName, source) => logs.push([logName, source]),
  };
  const lines = [];
  const started = Date.now();
  let error = null;
  const body = async () => {
    for (const fn of group.beforeEach) await fn(t);
    try {
      await spec.fn(t);
    } finally {
      for (const fn of group.afterEach) await fn(t);
    }
  };
  try {
    await limit(Promise.resolve().then(body), spec.timeoutMs, name, () => abort.abort(new Error(`${name} ran out of time`)));
  } catch (e) {
    error = e;
  }
  if (!abort.signal.aborted) abort.abort(new Error(`${name} has ended`));
  while (cleanups.length) {
    const fn = cleanups.pop();
    try {
      await limit(Promise.resolve().then(fn), CLEANUP_MS, `${name}: clean-up`);
    } catch (e) {
      lines.push(`      (clean-up failed: ${e?.message ?? e})`);
    }
  }
  const took = `(${((Date.now() - started) / 1000).toFixed(1)} s)`;
  if (error) {
    lines.unshift(`FAIL  ${name} ${took}`, indent(error?.stack ?? error));
    for (const [logName, source] of logs) lines.push(`      --- ${logName} ---`, indent(logText(source)));
  } else {
    lines.unshift(`ok    ${name} ${took}`);
  }
  console.log(lines.join('\n'));
  return !error;
}

export async function runAll() {
  // A stray rejection or exception from a test that already ended (a call still in flight when
  // its session was lost) must not end the run before every test has been counted.
  process.on('unhandledRejection', (e) => console.log(`      (late rejection: ${e?.message ?? e})`));
  process.on('uncaughtException', (e) => console.log(`      (late exception: ${e?.stack ?? e})`));

  const dir = runDir();
  const only = process.env.E2E_ONLY;
  const all = [];
  for (const group of groups) {
    for (const spec of group.tests) {
      if (!only || `${group.name} > ${spec.name}`.includes(only)) all.push({ group, spec });
    }
  }
  const slug = (s) => s.toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 60);
  const folder = (i, { group, spec }) => {
    const d = join(dir, `${String(i + 1).padStart(2, '0')}-${slug(group.name)}-${slug(spec.name)}`);
    mkdirSync(d, { recursive: true });
    return d;
  };
  const results = all.map((entry, i) => (entry.spec.alongside ? runOne(entry.group, entry.spec, folder(i, entry)) : null));
  for (let i = 0; i < all.length; i++) {
    if (!results[i]) results[i] = await runOne(all[i].group, all[i].spec, folder(i, all[i]));
  }
  const outcomes = await Promise.all(results);
  const passed = outcomes.filter(Boolean).length;
  console.log(`${passed} passed, ${outcomes.length - passed} failed`);
  return passed === outcomes.length;
}
