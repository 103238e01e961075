// The real page in the program, driven by WebKitWebDriver: the content-security policy as the
// web view enforces it, HTTP through the host within its scope, the top bar, and pop-out windows.
// These need the real page and its policy, so the shell's smoke program skips them.
import { beforeEach, describe, test } from './harness.mjs';
import {
  assert,
  assertEqual,
  callHost,
  findWindows,
  makeHome,
  openSession,
  run,
  sleep,
  startAnswerServer,
  waitFor,
  windowGeometry,
} from './lib.mjs';

const profile = globalThis.e2eProfile;
const MOUNTED = `return document.querySelector('[data-testid=app]') !== null;`;

// Everything the page may and may not do under its policy, tried in the page. The frame's
// address is the argument; the result lists what ran and every policy violation reported.
const POLICY_PROBE = `
const [frameUrl, done] = arguments;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) =>
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
const out = { violations };
const attempt = async (name, fn) => {
  try { out[name] = { ok: await fn() }; } catch (e) { out[name] = { error: e?.name ?? String(e) }; }
};
(async () => {
  window.e2eInline = 0;
  const s = document.createElement('script');
  s.textContent = 'window.e2eInline = 1;';
  document.head.appendChild(s);
  out.inlineRan = window.e2eInline === 1;
  await attempt('eval', () => eval('1'));
  await attempt('Function', () => new Function('return 1')());

  const f = document.createElement('iframe');
  f.src = frameUrl;
  document.body.appendChild(f);

  // The page itself is a module script; one of its chunks (named in the entry's own text) is
  // loaded anew under an address of its own, so it is really fetched and run.
  const entry = document.scripts[0];
  out.entryType = entry?.type ?? null;
  const text = await (await fetch(entry.src)).text();
  const chunk = [...text.matchAll(/["'\`]\\.\\/([\\w.-]+\\.js)["'\`]/g)]
    .map((m) => new URL(m[1], entry.src).href)
    .find((u) => u !== entry.src);
  out.chunk = chunk ?? null;
  if (chunk) await attempt('import', async () => (await import(chunk + '?e2e=1'))[Symbol.toStringTag]);

  await attempt('worker', () => new Promise((resolve, reject) => {
    const url = URL.createObjectURL(new Blob(['onmessage = (e) => postMessage(e.data + 1);'], { type: 'text/javascript' }));
    const w = new Worker(url);
    w.onmessage = (e) => { w.terminate(); resolve(e.data); };
    w.onerror = (e) => reject(new Error(e.message));
    w.postMessage(41);
  }));
  // The smallest valid module: the magic number and version 1.
  await attempt('wasm', async () =>
    (await WebAssembly.compile(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]))) instanceof WebAssembly.Module);
  // Violations are reported asynchronously; the frame's comes once it tries to load.
  setTimeout(() => done(out), 1000);
})().catch((e) => done({ failed: String(e) }));
`;

// The page entry as the page fetches it, for each address: status, type and policy.
const ENTRY_PROBE = `
const [paths, done] = arguments;
Promise.all(paths.map(async (p) => {
  const r = await fetch(p);
  return { path: p, status: r.status, type: r.headers.get('content-type'), policy: r.headers.get('content-security-policy') };
})).then(done, (e) => done({ failed: String(e) }));
`;

// The policy source of a script file's bytes, computed in the page from what it is served.
const SCRIPT_HASH = `
const [url, done] = arguments;
fetch(url).then((r) => r.arrayBuffer()).then((b) => crypto.subtle.digest('SHA-256', b)).then((d) => {
  done("'sha256-" + btoa(String.fromCharCode(...new Uint8Array(d))) + "'");
}, (e) => done({ failed: String(e) }));
`;

function directives(policy) {
  const out = {};
  for (const part of policy.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) out[name] = sources;
  }
  return out;
}

if (!profile.smoke) {
  describe('page', () => {
    let driver = null;

    beforeEach(async (t) => {
      ({ driver } = await openSession(t, { home: makeHome(t), mounted: MOUNTED }));
    });

    test('the web view enforces the policy: no inline script, no eval, no foreign frame; modules, workers and WebAssembly run', async () => {
      const frames = await startAnswerServer('text/html', '<!doctype html><p>frame</p>');
      try {
        const out = await driver.execAsync(POLICY_PROBE, [`${frames.origin}/frame`]);
        assert(!out.failed, `probe: ${out.failed}`);
        assertEqual(out.inlineRan, false, 'an inline script added by the page ran');
        assertEqual(JSON.stringify(out.eval), '{"error":"EvalError"}', 'eval');
        assertEqual(JSON.stringify(out.Function), '{"error":"EvalError"}', 'the Function constructor');
        assertEqual(out.entryType, 'module', 'type of the page entry script');
        assert(/^app:\/\/main\/assets\/[\w.-]+\.js$/.test(out.chunk ?? ''), `no chunk named in the entry: ${out.chunk}`);
        assertEqual(JSON.stringify(out.import), '{"ok":"Module"}', `import of ${out.chunk}`);
        assertEqual(JSON.stringify(out.worker), '{"ok":42}', 'blob worker round trip');
        assertEqual(JSON.stringify(out.wasm), '{"ok":true}', 'WebAssembly.compile');

        // Exactly the refused attempts are reported: the inline script, the two string
        // evaluations and the frame; nothing that was allowed.
        const seen = out.violations.map((v) => `${v.directive} ${v.blocked}`).sort();
        const expected = ['frame-src ' + frames.origin, 'script-src eval', 'script-src eval', 'script-src-elem inline'];
        assertEqual(JSON.stringify(seen), JSON.stringify(expected.sort()), 'violations');
        await sleep(300);
        assertEqual(JSON.stringify(frames.requests), '[]', 'requests that reached the frame server');
      } finally {
        await frames.close();
      }
    });

    test('every address of the page entry carries the policy with a hash for each script file', async () => {
      const paths = ['/index.html', '/', '/index.html?popout=1&view=globe', '/data/gdelt-90d.json'];
      const entries = await driver.execAsync(ENTRY_PROBE, [paths]);
      assert(!entries.failed, `fetch: ${entries.failed}`);
      const policy = entries[0].policy;
      assert(policy, `no content-security-policy on /index.html: ${JSON.stringify(entries[0])}`);
      for (const e of entries) {
        assertEqual(e.status, 200, `${e.path}: status`);
        assertEqual(e.type, 'text/html', `${e.path}: content type`);
        assertEqual(e.policy, policy, `${e.path}: policy`);
      }

      const script = directives(policy)['script-src'] ?? [];
      assertEqual(script.slice(0, 2).join(' '), "'self' 'wasm-unsafe-eval'", 'script-src');
      const hashes = script.slice(2);
      assert(hashes.length >= 1 && hashes.every((h) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(h)),
        `script-src after 'self' and 'wasm-unsafe-eval' holds other than hash sources: ${script.join(' ')}`);
      // The entry and the chunk it names, hashed from the bytes they are served as.
      const entry = await driver.exec(`return document.scripts[0].src;`);
      const entryText = await driver.execAsync(`fetch(arguments[0]).then((r) => r.text()).then(arguments[1]);`, [entry]);
      const files = [entry, ...[...entryText.matchAll(/["'`]\.\/([\w.-]+\.js)["'`]/g)].map((m) => new URL(m[1], entry).href)];
      for (const url of new Set(files)) {
        const source = await driver.execAsync(SCRIPT_HASH, [url]);
        assert(typeof source === 'string', `hash of ${url}: ${JSON.stringify(source)}`);
        assert(hashes.includes(source), `the policy lacks ${source} of ${url}: ${hashes.join(' ')}`);
      }
    });

    test('the page fetches through the host within its scope', async () => {
      const body = '{"ok":true,"text":"Zürich ✓","n":[1,2,3]}';
      const server = await startAnswerServer('application/json', body);
      try {
        const url = `${server.origin}/x`;
        const req = await callHost(driver, 'http:fetch', { args: { method: 'GET', url, headers: [], body: null } });
        assertEqual(req.ok, true, `http:fetch: ${req.text}`);
        const head = await callHost(driver, 'http:send', { args: { rid: req.value.rid } });
        assertEqual(head.ok, true, `http:send: ${head.text}`);
        assertEqual(head.value.status, 200, 'status');
        const chunks = [];
        for (let i = 0; i < 100; i++) {
          const r = await callHost(driver, 'http:read_body', { args: { rid: head.value.rid } });
          assertEqual(r.ok, true, `http:read_body: ${r.text}`);
          if (r.value.data) chunks.push(Buffer.from(r.value.data, 'base64'));
          if (r.value.done) break;
        }
        assertEqual(Buffer.concat(chunks).toString('utf8'), body, 'body');
        assertEqual(JSON.stringify(server.requests), '["GET /x"]', 'requests the server saw');

        // Refused before anything goes out: plain HTTP anywhere but this computer by name or
        // IPv4 loopback (192.0.2.1 is a documentation address nobody answers for).
        for (const refused of ['http://192.0.2.1/', `http://[::1]:${server.port}/x`]) {
          const r = await callHost(driver, 'http:fetch', { args: { method: 'GET', url: refused, headers: [], body: null } });
          assertEqual(r.text, JSON.stringify({ id: r.id, ok: false, value: `url not allowed on the configured scope: ${refused}` }), refused);
        }
        assertEqual(server.requests.length, 1, 'requests the server saw after the refusals');
      } finally {
        await server.close();
      }
    });

    test('the top bar shows and the team button opens the collaboration panel', async () => {
      const button = await driver.element('[data-testid=team-button]');
      assertEqual(await driver.displayed(button), true, 'team button shown');
      assertEqual(await driver.exec(`return document.querySelector('.top-bar .brand')?.textContent;`), 'KAVREL', 'brand');
      assertEqual((await driver.elements('[data-testid=collab-panel]')).length, 0, 'panels before the click');

      await driver.click(button);
      // The panel is loaded on demand, so it may take a moment to appear.
      const panel = await waitFor('the collaboration panel', async () => (await driver.elements('[data-testid=collab-panel]'))[0], 10000);
      assertEqual(await driver.displayed(panel), true, 'collaboration panel shown');
      assertEqual(await driver.exec(`return document.querySelector('[data-testid=collab-panel] h2')?.textContent;`), 'Collaboration', 'panel heading');

      await driver.click(await driver.element('[data-testid=collab-panel] button[aria-label=Close]'));
      await waitFor('the panel to close', async () => (await driver.elements('[data-testid=collab-panel]')).length === 0, 5000);
    });

    // The pop-outs stay open until the session ends.
    test('pop-out windows open with their page, under the grant for "popout-*" only', async () => {
      // The pages announce themselves on the window bus (an event-facility call of their own);
      // the main page hears every bus message.
      await driver.exec(`window.e2eBus = [];
        document.addEventListener('shell:event', (e) => window.e2eBus.push(JSON.parse(e.detail)));`);
      const hellos = async () => (await driver.exec(`return window.e2eBus;`))
        .filter((m) => m.event === 'kavrel://windows' && m.payload?.kind === 'hello').map((m) => m.payload.from);
      const open = (label) => callHost(driver, 'webview:create_window', {
        args: { label, url: 'index.html?popout=1&view=globe', title: `KAVREL - ${label}`, width: 1400, height: 880, minWidth: 900, minHeight: 600 },
      });
      // A label outside the grant first, so its page has had longer when the pop-out's speaks.
      for (const label of ['settings', 'popout-globe']) {
        const r = await open(label);
        assertEqual(r.text, `{"id":"${r.id}","ok":true,"value":null}`, `create_window ${label}`);
      }
      await waitFor('the pop-out to announce itself', async () => (await hellos()).includes('popout-globe'), 15000);

      const list = await callHost(driver, 'window:list');
      assertEqual(JSON.stringify([...list.value].sort()), '["main","popout-globe","settings"]', 'window:list');
      const ids = await waitFor('the pop-out window', async () => {
        const found = await findWindows('KAVREL - popout-globe');
        return found.length ? found : null;
      });
      assertEqual(ids.length, 1, 'pop-out windows');
      const g = await windowGeometry(ids[0]);
      assertEqual(`${g.mapState} ${g.width}x${g.height}`, 'IsViewable 1400x880', 'pop-out window');
      const hints = (await run('xprop', ['-id', ids[0], 'WM_NORMAL_HINTS'])).toString();
      assert(hints.includes('program specified minimum size: 900 by 600'), `size hints: ${hints}`);
      // Its page paints more than the window's background colour.
      const colours = async () => {
        const img = await run('import', ['-silent', '-window', ids[0], '-depth', '8', 'rgb:-']);
        const seen = new Set();
        for (let i = 0; i + 2 < img.length; i += 3) seen.add((img[i] << 16) | (img[i + 1] << 8) | img[i + 2]);
        return seen.size;
      };
      await waitFor('the pop-out page to paint', async () => (await colours()) > 8, 10000, 250);

      // The main window brings itself forward over the pop-out.
      const [main] = await findWindows(profile.title);
      const active = async () => (await run('xdotool', ['getactivewindow'])).toString().trim();
      const focusPopout = await callHost(driver, 'window:set_focus', { args: { label: 'popout-globe' } });
      assertEqual(focusPopout.ok, true, `window:set_focus popout-globe: ${focusPopout.text}`);
      await waitFor('the pop-out to be active', async () => (await active()) === ids[0], 5000);
      for (const cmd of ['window:show', 'window:unminimize', 'window:set_focus']) {
        const r = await callHost(driver, cmd, { args: { label: 'main' } });
        assertEqual(r.text, `{"id":"${r.id}","ok":true,"value":null}`, `${cmd} main`);
      }
      await waitFor('the main window to be active', async () => (await active()) === main, 5000);

      // The pop-out hands the collaboration panel to the main window, which opens it and
      // brings itself forward (the pop-out's bus call, then the main page's window calls).
      await callHost(driver, 'window:set_focus', { args: { label: 'popout-globe' } });
      await waitFor('the pop-out to be active', async () => (await active()) === ids[0], 5000);
      const handOff = await callHost(driver, 'event:emit_to', {
        args: { target: 'popout-globe', event: 'kavrel://windows', payload: { kind: 'state', from: 'main', state: { panel: 'collab' } } },
      });
      assertEqual(handOff.ok, true, `event:emit_to: ${handOff.text}`);
      await waitFor('the panel in the main window', async () => (await driver.elements('[data-testid=collab-panel]')).length === 1, 10000);
      await waitFor('the main window to come forward', async () => (await active()) === main, 5000);

      // The window outside the grant got no event-facility call through, so it never spoke.
      assertEqual(JSON.stringify(await hellos()), '["popout-globe"]', 'pages heard on the bus');
    });
  });
}
