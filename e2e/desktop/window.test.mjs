// The program started as a user starts it: its main window, the first paint, and the close.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from './harness.mjs';
import {
  alive,
  assert,
  assertEqual,
  exitWithin,
  findWindows,
  makeHome,
  run,
  screenPixel,
  start,
  testEnv,
  waitFor,
  windowGeometry,
} from './lib.mjs';

const profile = globalThis.e2eProfile;
const DARK = [7, 11, 18];
const same = (a, b) => a.every((v, i) => v === b[i]);

// The program's own output, kept in the test's folder and printed if it fails.
function startProgram(t, home, args) {
  const log = join(t.dir, 'program.log');
  const proc = start(profile.program, args, testEnv(home.env), log);
  t.log(`program (${log})`, log);
  t.defer(() => proc.stop());
  return proc;
}

describe('main window', () => {
  test('opens once at 1600 by 960, centred, paints dark first and ends with exit code 0 on close', async (t) => {
    const home = makeHome(t);
    // The smoke page can hold its first script, which keeps the page from painting for a while;
    // the real page is looked at as soon as the window shows.
    const args = profile.smoke ? ['--hold=4000'] : [];
    const proc = startProgram(t, home, args);
    const ids = await waitFor('the main window', async () => {
      const found = await findWindows(profile.title);
      return found.length ? found : null;
    });
    const g = await windowGeometry(ids[0]);
    assertEqual(g.mapState, 'IsViewable', 'map state');
    assertEqual(`${g.width}x${g.height}`, '1600x960', 'inner size');
    // Centred on the 1920x1080 screen (a window manager may shift it by its frame).
    assert(Math.abs(g.x + g.width / 2 - 960) <= 40 && Math.abs(g.y + g.height / 2 - 540) <= 60,
      `not centred: ${JSON.stringify(g)}`);

    const hints = (await run('xprop', ['-id', ids[0], 'WM_NORMAL_HINTS'])).toString();
    assert(hints.includes('program specified minimum size: 1100 by 680'), `size hints: ${hints}`);
    const icon = (await run('xprop', ['-id', ids[0], '_NET_WM_ICON'])).toString();
    assert(/Icon \(\d+ x \d+\)/.test(icon), 'the window carries no icon');

    // The first colour the window shows, wherever the page has not painted yet.
    const cx = g.x + Math.floor(g.width / 2);
    const cy = g.y + Math.floor(g.height / 2);
    const first = await waitFor('the first paint', async () => {
      const p = await screenPixel(cx, cy);
      return same(p, [0, 0, 0]) ? null : p; // black: the screen behind, nothing drawn yet
    }, 10000, 20);
    assertEqual(first.join(','), DARK.join(','), 'first paint');

    if (profile.smoke) {
      // Then the page itself (white on purpose) paints: the dark colour was the window's.
      await waitFor('the page to paint', async () => same(await screenPixel(cx, cy), [255, 255, 255]), 15000);
    }
    assertEqual((await findWindows(profile.title)).length, 1, 'windows with the title');

    // A close from the window manager (WM_DELETE_WINDOW) goes through the program's close
    // handling; with nothing keeping it, the program ends.
    await run('wmctrl', ['-F', '-c', profile.title]);
    const exit = await exitWithin(proc, 15000);
    assert(exit, 'the program did not end after its window was closed');
    assertEqual(exit.code, 0, 'exit code');
  });

  if (profile.smoke) {
    test('a restart ends the process with 0 and starts the program again with the same arguments', async (t) => {
      const home = makeHome(t);
      const marker = join(home.dir, 'restart-marker');
      const args = [`--restart-marker=${marker}`, 'two words', ''];
      const proc = startProgram(t, home, args);
      let pid = null;
      t.defer(() => {
        if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
      });
      const exit = await exitWithin(proc, 15000);
      assert(exit, 'the first process did not end');
      assertEqual(exit.code, 0, 'exit code');
      assert(existsSync(marker), 'the first process did not run its set-up');
      const ids = await waitFor('the restarted window', async () => {
        const found = await findWindows(profile.title);
        return found.length ? found : null;
      });
      pid = Number((await run('xdotool', ['getwindowpid', ids[0]])).toString().trim());
      assert(pid && pid !== proc.child.pid, `pid of the new window: ${pid}`);
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
      assertEqual(JSON.stringify(argv), JSON.stringify([profile.program, ...args]), 'arguments of the new process');
      await run('wmctrl', ['-F', '-c', profile.title]);
      await waitFor('the restarted process to end', () => !alive(pid), 15000);
    });
  }
});
