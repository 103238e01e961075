// A restart into a private session and back, as the page asks for it: the program restarts
// itself, so the restarted process is reached by a driver of its own at the inspector address
// it inherited from the first one.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from './harness.mjs';
import {
  alive,
  assert,
  assertEqual,
  callHost,
  findWindows,
  makeHome,
  processArgs,
  processEnv,
  SCRIPT_MS,
  startDriver,
  testEnv,
  waitFor,
  waitForMount,
  windowPid,
} from './lib.mjs';

const profile = globalThis.e2eProfile;
const MOUNTED = `return document.querySelector('[data-testid=app]') !== null;`;
const SWAP = `const old = localStorage.getItem('e2e-key'); localStorage.setItem('e2e-key', arguments[0]); return old;`;

if (!profile.smoke) {
  describe('private restart', () => {
    async function mainWindowPid() {
      const ids = await waitFor('the main window', async () => {
        const found = await findWindows(profile.title);
        return found.length ? found : null;
      });
      return windowPid(ids[0]);
    }

    async function sessionReady(driver) {
      await driver.setTimeouts({ script: SCRIPT_MS });
      await waitForMount(driver, MOUNTED);
    }

    async function status(driver) {
      const r = await callHost(driver, 'privacy_status');
      return JSON.stringify(r.value);
    }

    test('privacy_restart(true) restarts into a private session; the start after it is normal', async (t) => {
      const home = makeHome(t);
      const folder = join(home.env.XDG_CONFIG_HOME, 'com.quenlor.kavrel');
      const flagsFile = join(folder, 'privacy.json');
      // A normal start: no flags file is written, only the folder that would hold it.
      const first = await startDriver(t, testEnv(home.env), { name: 'first-driver' });
      await first.driver.newSession(profile.program, ['--automation']);
      await sessionReady(first.driver);
      assertEqual(await status(first.driver), '{"private":false,"always":false}', 'status of the first start');
      assert(existsSync(folder) && !existsSync(flagsFile), 'a normal start wrote privacy.json or made no config folder');
      assertEqual(await first.driver.exec(SWAP, ['normal']), null, 'storage of the first start');
      const firstPid = await mainWindowPid();
      const args = processArgs(firstPid);
      const target = processEnv(firstPid).WEBKIT_INSPECTOR_SERVER;
      assert(target, 'the program was started without an inspector address');

      // The call is never answered: the process ends and the driver loses it.
      const reply = await callHost(first.driver, 'privacy_restart', { args: { private: true } }, 5000)
        .catch((e) => ({ lost: e.message }));
      assert(reply.lost || reply.timeout, `privacy_restart answered: ${reply.text}`);
      await waitFor('the first process to end', () => !alive(firstPid), 15000);
      // The restarted process consumed the one-shot flag at its start.
      await waitFor('next to be consumed', () => existsSync(flagsFile) && readFileSync(flagsFile, 'utf8') === '{"always":false,"next":false}', 15000);
      await first.proc.stop();

      const { driver: second } = await startDriver(t, testEnv(home.env), { name: 'second-driver', args: [`--target=${target}`] });
      const session = await waitFor('a session with the restarted program', async () =>
        second.request('POST', '/session', { capabilities: { alwaysMatch: {} } }), 15000, 300);
      second.session = session.sessionId;
      await sessionReady(second);
      const secondPid = await mainWindowPid();
      assert(secondPid !== firstPid, 'the main window still belongs to the first process');
      assertEqual(JSON.stringify(processArgs(secondPid)), JSON.stringify(args), 'arguments of the restarted process');
      assertEqual(await status(second), '{"private":true,"always":false}', 'status after the restart');
      assertEqual(await second.exec(SWAP, ['private']), null, 'storage of the private session');
      assertEqual(readFileSync(flagsFile, 'utf8'), '{"always":false,"next":false}', 'privacy.json in the private session');
      await second.deleteSession();
      await waitFor('the restarted process to end', () => !alive(secondPid), 15000);

      // A plain start after that is normal again, with the first start's storage.
      const third = await startDriver(t, testEnv(home.env), { name: 'third-driver' });
      await third.driver.newSession(profile.program, ['--automation']);
      try {
        await sessionReady(third.driver);
        assertEqual(await status(third.driver), '{"private":false,"always":false}', 'status of the next start');
        assertEqual(await third.driver.exec(SWAP, ['normal']), 'normal', 'storage of the next start');
        assertEqual(readFileSync(flagsFile, 'utf8'), '{"always":false,"next":false}', 'privacy.json after the next start');
      } finally {
        await third.driver.deleteSession();
      }
    }, { timeoutMs: 300000 });
  });
}
