// A program left alone, as a user leaves it: no call between page and host for a minute, then
// one. It runs beside the other tests on a display of its own, so the minute costs the run
// nothing and no window of the others is in its way.
import { describe, test } from './harness.mjs';
import { alive, assert, assertEqual, callHost, makeHome, openSession, programsInHome, sleep, startDisplay } from './lib.mjs';

const profile = globalThis.e2eProfile;
const IDLE_MS = 60000;

describe('idle', () => {
  test('left idle for a minute, the program still answers a host command', async (t) => {
    const display = await startDisplay(t);
    const home = makeHome(t);
    const { driver } = await openSession(t, { home, mounted: profile.mounted, env: { DISPLAY: display } });
    const [pid] = programsInHome(profile.program, home.dir);
    assert(pid, 'no process of the program runs in its home');
    // Looking at /proc is no traffic to the program; it ends the wait as soon as the program dies.
    const end = Date.now() + IDLE_MS;
    while (Date.now() < end) {
      if (!alive(pid)) throw new Error(`the program ended after ${Math.round((IDLE_MS - (end - Date.now())) / 1000)} s idle`);
      await sleep(500);
    }
    const r = await callHost(driver, 'app_info');
    assertEqual(r.text, `{"id":"${r.id}","ok":true,"value":{"version":"0.2.7","platform":"linux"}}`, 'reply after the idle minute');
  }, { timeoutMs: IDLE_MS + 240000, alongside: true });
});
