// The program driven by WebKitWebDriver in its automation mode: the page bridge, the host's
// answers, and what stays out of reach of frames and foreign pages.
import { beforeEach, describe, test } from './harness.mjs';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  assert,
  assertEqual,
  callHost,
  findWindows,
  findWindowsOfClass,
  makeHome,
  openSession,
  run,
  SCRIPT_MS,
  WAIT_SCALE,
  sleep,
  startDriver,
  startForeignServer,
  testEnv,
  waitFor,
  waitForMount,
} from './lib.mjs';

const profile = globalThis.e2eProfile;

// Whether the page of the current browsing context has mounted.
const MOUNTED = profile.smoke
  ? `return document.querySelector('#root')?.dataset.mounted === '1';`
  : `return (document.querySelector('#root')?.childElementCount ?? 0) > 0;`;

// Run in a frame (or the page): what of the bridge its main world can see, and whether a call
// made there is answered within the wait (the first argument, in ms); a reply ends it at once.
const PROBE = `
const [waitMs, done] = arguments;
const seen = {
  origin: location.origin,
  handler: typeof window.webkit?.messageHandlers?.shell,
  shell: document.documentElement.dataset.shell ?? null,
  reply: null,
};
document.addEventListener('shell:reply', (e) => { seen.reply = e.detail; done(seen); });
document.dispatchEvent(new CustomEvent('shell:call',
  { detail: JSON.stringify({ id: 'probe', cmd: 'app_info', args: {} }) }));
setTimeout(() => done(seen), waitMs);
`;

describe('webdriver', () => {
  let home = null;
  let driver = null;
  let capabilities = null;

  beforeEach(async (t) => {
    home = makeHome(t);
    ({ driver, capabilities } = await openSession(t, { home, mounted: MOUNTED }));
  });

  test('the session runs in the main window on the app page', async () => {
    assertEqual(capabilities.browserName, profile.name, 'browserName');
    assertEqual(capabilities.browserVersion, '0.2.7', 'browserVersion');
    assertEqual(await driver.url(), 'app://main/index.html', 'url');
    assertEqual(await driver.title(), profile.title, 'page title');
    const marks = await driver.exec(`return { ...document.documentElement.dataset };`);
    assertEqual(marks.shell, '1', 'dataset.shell');
    assertEqual(marks.window, 'main', 'dataset.window');
    assertEqual((await findWindows(profile.title)).length, 1, 'windows with the title');
  });

  test('app_info answers through the page bridge', async () => {
    const r = await callHost(driver, 'app_info', { args: { ignored: true } });
    assertEqual(r.text, `{"id":"${r.id}","ok":true,"value":{"version":"0.2.7","platform":"linux"}}`, 'reply');
  });

  test('an unknown command is refused', async () => {
    const r = await callHost(driver, 'nope');
    assertEqual(r.text, `{"id":"${r.id}","ok":false,"value":"Command nope not found"}`, 'reply');
  });

  if (profile.smoke) {
    test('calls carry JSON and bytes both ways and replies come back from other threads', async () => {
      const text = 'Zürich «quotes" \u2028 ✓';
      const cases = [
        ['echo', { args: { text, n: [1, 2.5, null], nested: { a: true } } }, true, { text, n: [1, 2.5, null], nested: { a: true } }],
        ['echo', { bytes: 'AAEC/w==' }, true, { length: 4, sum: 258 }],
        ['whoami', { args: {} }, true, { window: 'main', origin: 'app://main' }],
        ['later', { args: {} }, true, 'later'],
        ['fail', { args: {} }, false, 'it failed'],
      ];
      for (const [cmd, payload, ok, value] of cases) {
        const r = await callHost(driver, cmd, payload);
        assertEqual(r.text, JSON.stringify({ id: r.id, ok, value }), cmd);
      }
      // Many calls in flight at once each get their own answer.
      const many = await driver.execAsync(`
        const done = arguments[0];
        const ids = Array.from({ length: 50 }, (_, i) => 'm' + i);
        const got = {};
        document.addEventListener('shell:reply', (e) => {
          const m = JSON.parse(e.detail);
          if (!ids.includes(m.id)) return;
          got[m.id] = m.value.i;
          if (Object.keys(got).length === ids.length) done(got);
        });
        ids.forEach((id, i) => document.dispatchEvent(new CustomEvent('shell:call',
          { detail: JSON.stringify({ id, cmd: i % 2 ? 'later' : 'echo', args: { i } }) })));
      `);
      for (let i = 0; i < 50; i += 2) assertEqual(many['m' + i], i, `reply m${i}`);
    });

    test('file dialogs answer the chosen path, or null when cancelled', async () => {
      const dir = mkdtempSync(join(home.dir, 'files-'));
      const existing = join(dir, 'data.csv');
      writeFileSync(existing, 'a,b\n');
      const target = join(dir, 'saved.txt');
      const filters = [{ name: 'CSV', extensions: ['csv'] }, { name: 'All files', extensions: ['*'] }];
      const cases = [
        // [arguments, keys that open the entry to type into, text entered, expected reply value]
        [{ save: false, filters }, ['ctrl+l'], existing, existing],
        [{ save: true, name: 'suggested.txt', filters }, [], target, target],
        [{ save: false, filters }, ['Escape'], null, null],
      ];
      for (const [args, keys, text, expected] of cases) {
        const reply = callHost(driver, 'pick', { args }, 30000);
        // Awaited below; until then a lost session must not count as a stray rejection.
        reply.catch(() => {});
        const dialog = await waitFor('the file dialog', async () => {
          const ids = await findWindowsOfClass('shell_gtk_smoke');
          const titled = new Set(await findWindows(profile.title));
          return ids.find((id) => !titled.has(id)) ?? null;
        });
        await run('xdotool', ['windowactivate', '--sync', dialog]);
        for (const key of keys) await run('xdotool', ['key', key]);
        if (text !== null) {
          // Keys typed before the dialog has settled can go astray; the entry's text, selected,
          // is the X primary selection, so the text is typed until the entry holds exactly it.
          await waitFor('the dialog to hold the typed text', async () => {
            await run('xdotool', ['key', 'ctrl+a']);
            await run('xdotool', ['type', '--delay', '20', text]);
            await run('xdotool', ['key', 'ctrl+a']);
            return (await run('xclip', ['-o', '-selection', 'primary'])).toString() === text;
          }, 20000, 200);
          // The entry's completion popup, when it opens in time, takes the first Return for
          // itself: Return is pressed again for as long as the dialog stays.
          await waitFor('the file dialog to close', async () => {
            if (!(await findWindowsOfClass('shell_gtk_smoke')).includes(dialog)) return true;
            await run('xdotool', ['key', 'Return']);
            return false;
          }, 20000, 1500);
        }
        const r = await reply;
        assertEqual(r.text, JSON.stringify({ id: r.id, ok: true, value: expected }), `pick ${JSON.stringify(args)}`);
      }
    });

    test('host events reach the page', async () => {
      const got = await driver.execAsync(`
        const done = arguments[0];
        document.addEventListener('shell:event', (e) => done(JSON.parse(e.detail)));
        document.dispatchEvent(new CustomEvent('shell:call', { detail: JSON.stringify(
          { id: 'ev', cmd: 'emit', args: { event: 'smoke://ping', payload: { n: 1, s: '</script>' } } }) }));
      `);
      assertEqual(JSON.stringify(got), '{"event":"smoke://ping","payload":{"n":1,"s":"</script>"}}', 'event');
    });
  }

  test('neither the page nor its frames can reach the message handler', async () => {
    // The page's own world: the bridge answers it, but the handler itself is not in this world.
    const page = await driver.execAsync(PROBE, [60000]);
    assertEqual(page.handler, 'undefined', 'handler in the page world');
    assert(page.reply && JSON.parse(page.reply).ok === true, `the page's own call: ${page.reply}`);

    const foreign = profile.smoke ? await startForeignServer() : null;
    try {
      const frames = [
        // an opaque origin of its own
        ['sandboxed', `f.sandbox = 'allow-scripts'; f.srcdoc = '<p>sandboxed</p>';`, 'null'],
        // the page's own blank frame: no page of the app origin, so no bridge either
        ['blank', `f.src = 'about:blank';`, null],
      ];
      if (foreign) frames.push(['foreign', `f.src = ${JSON.stringify(foreign.origin + '/frame')};`, foreign.origin]);
      for (const [name, setup, origin] of frames) {
        await driver.exec(`
          const f = document.createElement('iframe');
          f.id = 'probe-' + ${JSON.stringify(name)};
          f.onload = () => { f.dataset.loaded = '1'; };
          ${setup}
          document.body.appendChild(f);`);
        const el = await driver.element(`#probe-${name}`);
        await waitFor(`the ${name} frame to load`, () => driver.exec(`return document.querySelector('#probe-${name}').dataset.loaded === '1';`));
        await driver.switchToFrame(el);
        try {
          // No reply may come: the longer the wait, the surer the answer.
          const seen = await driver.execAsync(PROBE, [700 * WAIT_SCALE]);
          if (origin) assertEqual(seen.origin, origin, `${name}: origin`);
          assertEqual(seen.handler, 'undefined', `${name}: handler`);
          assertEqual(seen.shell, null, `${name}: dataset.shell`);
          assertEqual(seen.reply, null, `${name}: reply`);
        } finally {
          await driver.switchToTop();
        }
      }
      if (foreign) assert(foreign.requests.includes('/frame'), 'the foreign frame was not loaded');
    } finally {
      await foreign?.close();
    }
  });

  test('the view does not leave the app origin and opens no window of its own', async () => {
    const foreign = await startForeignServer();
    try {
      await driver.exec(`setTimeout(() => { location.href = ${JSON.stringify(foreign.origin + '/away')}; }, 0);`);
      await waitFor('the foreign request', () => foreign.requests.includes('/away'), 10000);
      await sleep(500);
      assertEqual(await driver.url(), 'app://main/index.html', 'url after the navigation');
      await driver.exec(`window.open(${JSON.stringify(foreign.origin + '/popup')}, '_blank');`);
      await sleep(500);
      const handles = await driver.request('GET', driver.s('/window/handles'));
      assertEqual(handles.length, 1, 'window handles');
      const r = await callHost(driver, 'app_info');
      assertEqual(r.ok, true, 'the page still calls the host');
    } finally {
      await foreign.close();
    }
  });

  test('a window made by the session works and the session ends cleanly', async () => {
    const made = await driver.request('POST', driver.s('/window/new'), {});
    const handles = await driver.request('GET', driver.s('/window/handles'));
    assertEqual(handles.length, 2, 'window handles');
    const main = await driver.request('GET', driver.s('/window'));
    await driver.request('POST', driver.s('/window'), { handle: made.handle });
    await driver.request('POST', driver.s('/url'), { url: 'app://main/index.html' });
    await waitForMount(driver, MOUNTED, 'the page to mount in the new window');
    const marks = await driver.exec(`return document.documentElement.dataset.window;`);
    assert(/^automation-\d+$/.test(marks), `label of the new window: ${marks}`);
    const r = await callHost(driver, 'app_info');
    assertEqual(r.ok, true, 'app_info in the new window');
    await driver.request('DELETE', driver.s('/window'));
    await driver.request('POST', driver.s('/window'), { handle: main });
    await driver.deleteSession();
    await waitFor('the program to close its windows', async () => (await findWindows(profile.title)).length === 0, 15000);
  });
});

// Each session starts the program anew in the same home: the normal session's page storage
// survives it, a private session starts empty and leaves nothing behind.
describe('sessions', () => {
  let home = null;
  let wd = null;
  beforeEach(async (t) => {
    home = makeHome(t);
    wd = await startDriver(t, testEnv(home.env));
  });

  async function session(args, script) {
    const driver = wd.driver;
    await driver.newSession(profile.program, ['--automation', ...args]);
    try {
      await driver.setTimeouts({ script: SCRIPT_MS });
      await waitForMount(driver, MOUNTED);
      const r = await callHost(driver, 'app_info');
      assertEqual(r.ok, true, `app_info in ${JSON.stringify(args)}`);
      return await driver.exec(script);
    } finally {
      await driver.deleteSession();
      await waitFor('the program to end', async () => (await findWindows(profile.title)).length === 0, 15000);
    }
  }

  test('page storage persists for normal sessions only', async () => {
    const swap = (v) => `const old = localStorage.getItem('e2e-key'); localStorage.setItem('e2e-key', '${v}'); return old;`;
    assertEqual(await session([], swap('normal')), null, 'first normal session');
    assertEqual(await session(['--private'], swap('private')), null, 'private session');
    assertEqual(await session(['--private'], swap('private')), null, 'second private session');
    assertEqual(await session([], swap('normal')), 'normal', 'second normal session');
  }, { timeoutMs: 300000 });
});
