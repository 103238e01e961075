// The harness itself: whatever one test does (fail, hang, fail in its clean-up, leave a stray
// rejection), the run goes on, every later test runs and the summary counts every test.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from './harness.mjs';
import { assert, assertEqual, makeHome, openSession } from './lib.mjs';

const cases = fileURLToPath(new URL('./fixtures/harness-cases.mjs', import.meta.url));
const inspectorTaken = fileURLToPath(new URL('./fixtures/inspector-taken.sh', import.meta.url));
const profile = globalThis.e2eProfile;

describe('harness', () => {
  test('a failing, hanging or stray test neither ends the run nor goes uncounted', async (t) => {
    const { code, out } = await new Promise((resolve) => {
      execFile(process.execPath, [cases], { env: { ...process.env, E2E_RUN_DIR: t.dir, E2E_ONLY: '' }, timeout: 30000 },
        (err, stdout) => resolve({ code: err ? err.code : 0, out: stdout }));
    });
    const lines = out.split('\n');
    const outcome = (name) => lines.find((l) => /^(ok|FAIL) {2,}/.test(l) && l.includes(`> ${name} (`))?.split(/\s+/)[0];
    const expected = [
      ['passes', 'ok'],
      ['fails', 'FAIL'],
      ['hangs', 'FAIL'],
      ['fails in its clean-up', 'ok'],
      ['leaves a stray rejection behind', 'ok'],
      ['still runs after all that', 'ok'],
      ['is counted when its set-up fails', 'FAIL'],
      ['runs beside the others', 'ok'],
    ];
    for (const [name, result] of expected) assertEqual(outcome(name), result, name);
    assertEqual(lines.filter((l) => /^[0-9]+ passed, [0-9]+ failed$/.test(l)).join('|'), '5 passed, 3 failed', 'summary');
    assertEqual(code, 1, 'exit code');
    for (const marker of [
      'marker: clean-up of passes',
      'marker: log of fails',
      'marker: failure',
      'hangs timed out after 300 ms',
      'marker: clean-up after the time limit, aborted=true',
      'clean-up failed: marker: clean-up failure',
      'late rejection: marker: stray',
      'marker: set-up failure',
    ]) assert(out.includes(marker), `missing "${marker}" in:\n${out}`);
  });

  test('a program that finds its inspector port taken gets a fresh driver and its session', async (t) => {
    const mark = join(t.dir, 'first-start');
    const { driver } = await openSession(t, {
      home: makeHome(t),
      mounted: profile.mounted,
      program: inspectorTaken,
      env: { E2E_REAL_PROGRAM: profile.program, E2E_TAKEN_MARK: mark },
    });
    assert(existsSync(mark), 'the first start did not happen');
    assert(existsSync(join(t.dir, 'driver-2.log')), 'no second driver was started');
    assertEqual(await driver.title(), profile.title, 'title of the session\'s window');
  });
});
