// Two programs on two computers of one private network: each runs in a network namespace of its
// own (host/tests/netns/netns-env.sh: a veth pair, an avahi-daemon on each side), so the room's
// mDNS and relay traffic never leaves the test. One hosts a room from the collaboration panel,
// the other finds it by scanning and joins it, and a note written in one reaches the other.
//
// A WebDriver inside a namespace listens on that namespace's loopback, which the test cannot
// reach; a small bridge carries each connection over a Unix socket in the shared file system.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createConnection, createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from './harness.mjs';
import { assert, assertEqual, makeHome, processTree, start, testEnv, waitFor, waitForMount, WebDriver } from './lib.mjs';

const profile = globalThis.e2eProfile;
const here = dirname(fileURLToPath(import.meta.url));
const NETNS_ENV = resolve(here, '../../host/tests/netns/netns-env.sh');
const WITH_SECRET_SERVICE = resolve(here, '../../host/tests/secret_service/with-secret-service.sh');

const MOUNTED = `return document.querySelector('[data-testid=app]') !== null;`;
const DRIVER_PORT = 4444;
const PASSPHRASE = 'e2e harbour lantern';

// Inside a namespace: every connection to the Unix socket goes on to the driver's port.
const INNER_BRIDGE = `
const net = require('net');
const [sock, port] = process.argv.slice(1);
try { require('fs').unlinkSync(sock); } catch {}
net.createServer((c) => {
  const u = net.connect(Number(port), '127.0.0.1');
  c.pipe(u); u.pipe(c);
  u.on('error', () => c.destroy()); c.on('error', () => u.destroy());
}).listen(sock);
`;

// The private network, kept up by a sleeping command until the test stops it by its PID.
async function startNetwork(t) {
  const dir = join(t.dir, 'netns');
  const proc = start('sh', ['-c', `mkdir -p "${dir}" && exec sh "${NETNS_ENV}" sh -c 'echo $NETNS_PEER_PID > "$0/peer.pid"; echo $$ > "$0/here.pid"; exec sleep 900' "${dir}"`], testEnv());
  t.log('netns-env', () => proc.output());
  t.defer(() => proc.stop());
  const pid = (side) => Number(readFileSync(join(dir, `${side}.pid`), 'utf8').trim());
  await waitFor('the private network', () => {
    if (proc.child.exitCode !== null) throw Object.assign(new Error(`netns-env.sh ended: ${proc.output()}`), { fatal: true });
    return existsSync(join(dir, 'here.pid')) && existsSync(join(dir, 'peer.pid')) && pid('here') > 0 && pid('peer') > 0;
  }, 30000);
  return { here: pid('here'), peer: pid('peer'), dir };
}

// A WebDriver (with a session bus of its own) inside the namespaces of `nsPid`, reached from here
// through a loopback port of this namespace.
async function driverIn(t, net, side) {
  const nsPid = net[side];
  const home = makeHome(t);
  const enter = ['-t', String(nsPid), '-n', '-m', '--'];
  const env = testEnv({ ...home.env, NO_AT_BRIDGE: '1' });
  // Rooms are stored sealed with a key kept in a Secret Service: each side has one of its own,
  // unlocked, on a bus of its own, while the side keeps its own home and display.
  const driver = start('nsenter', [...enter, 'sh', WITH_SECRET_SERVICE, '--keep-home', 'WebKitWebDriver', `--port=${DRIVER_PORT}`], env, join(t.dir, `${side}-driver.log`));
  t.log(`${side} driver`, join(t.dir, `${side}-driver.log`));
  // The driver and what it started are ended by their PIDs, deepest first; the wrapper around
  // it then stops its keyring and bus as it exits.
  t.defer(async () => {
    for (const { pid } of processTree(driver.child.pid).slice(1).reverse()) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
    }
    await driver.stop();
  });
  // Socket paths are short (108 bytes at most), so they live in a folder of their own.
  const sockets = mkdtempSync(join(tmpdir(), 'kavrel-rooms-'));
  t.defer(() => rmSync(sockets, { recursive: true, force: true }));
  const sock = join(sockets, `${side}.sock`);
  const inner = start('nsenter', [...enter, process.execPath, '-e', INNER_BRIDGE, sock, String(DRIVER_PORT)], testEnv());
  t.log(`${side} bridge`, () => inner.output());
  t.defer(() => inner.stop());
  const outer = createServer((c) => {
    const u = createConnection(sock);
    c.pipe(u);
    u.pipe(c);
    u.on('error', () => c.destroy());
    c.on('error', () => u.destroy());
  });
  await new Promise((r) => outer.listen(0, '127.0.0.1', r));
  t.defer(() => new Promise((r) => outer.close(r)));
  const wd = new WebDriver(`http://127.0.0.1:${outer.address().port}`, t.signal);
  await waitFor(`${side} driver`, async () => {
    if (driver.child.exitCode !== null) throw Object.assign(new Error(`${side} driver ended: ${driver.output()}`), { fatal: true });
    // Short probes: a connection made before the driver listens may never be answered.
    const st = await fetch(`${wd.base}/status`, { signal: AbortSignal.timeout(2000) }).then((r) => r.json(), (e) => ({ e: String(e) }));
    return st.value?.ready === true;
  }, 30000);
  t.defer(() => wd.deleteSession().catch(() => {}));
  await wd.newSession(profile.program, ['--automation']);
  await wd.setTimeouts({ script: 15000 });
  await waitForMount(wd, MOUNTED);
  // The page's warnings (a room that could not be saved, say) are what explain a failure here.
  await wd.exec(`window.__warnings = [];
    const warn = console.warn.bind(console);
    console.warn = (...a) => { window.__warnings.push(a.map(String).join(' ')); warn(...a); };`);
  return wd;
}
const warnings = async (wd) => (await wd.exec('return window.__warnings;').catch(() => null)) ?? [];

const CLICK_BUTTON = `
const [label, within] = arguments;
const scope = within ? document.querySelector(within) : document;
const b = [...scope.querySelectorAll('button')].find((x) => x.textContent === label && !x.disabled);
if (b) b.click();
return !!b;
`;

// React follows the element's value through its own setter, so the value is set the way typing does.
const TYPE = `
const [selector, value] = arguments;
const el = document.querySelector(selector);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
el.dispatchEvent(new Event('input', { bubbles: true }));
return el.value;
`;

const collab = (wd) => wd.exec('return window.__kavrel.collab();');
const notes = (wd) => wd.exec(`return window.__kavrel.docs('annotations').map((r) => r.text);`);

async function press(wd, label, within = null) {
  await waitFor(`the button "${label}"`, () => wd.exec(CLICK_BUTTON, [label, within]), 15000);
}

async function openPanel(wd) {
  await wd.click(await wd.element('[data-testid=team-button]'));
  await waitFor('the collaboration panel', () => wd.exec(`return !!document.querySelector('[data-testid=collab-panel]');`));
}

if (!profile.smoke) {
  describe('rooms on a network', () => {
    test('a room hosted from the panel is found, joined and shared; a wrong passphrase is refused and retried', async (t) => {
      const net = await startNetwork(t);
      const a = await driverIn(t, net, 'here');
      const b = await driverIn(t, net, 'peer');

      await openPanel(a);
      assertEqual(await a.exec(`return document.querySelector('input[name=collab-mode]:checked').value;`), 'lan-host', 'first way in the desktop program');
      await a.exec(TYPE, ['input[name=passphrase]', PASSPHRASE]);
      await press(a, 'Start');
      await waitFor('A hosting and in its own room', async () => (await collab(a)).status === 'open', 30000);

      await openPanel(b);
      await b.click(await b.element('input[value=lan-join]'));
      const row = await waitFor('A\'s room in B\'s scan', async () => {
        const text = await b.exec(`return [...document.querySelectorAll('.found-room span')].map((s) => s.textContent);`);
        return text.find((s) => s.startsWith('team hosted by Analyst · ws://192.0.2.1:')) ?? (await press(b, 'Scan again').catch(() => null), false);
      }, 30000, 500);
      assert(row.endsWith(' · encrypted, needs the passphrase'), `found room: ${row}`);
      await press(b, 'Use', '.found-room');
      assert((await b.exec(`return document.querySelector('input[name=joinUrl]').value;`)).startsWith('ws://192.0.2.1:'), 'host address from "Use"');
      await b.exec(TYPE, ['input[name=passphrase]', PASSPHRASE]);
      await press(b, 'Start');

      for (const [me, other] of [[a, b], [b, a]]) {
        const otherNode = await waitFor('the other member\'s identity', async () => (await collab(other)).identity?.node);
        await waitFor('each member in the other\'s People', async () => {
          const view = await collab(me);
          const lines = await me.exec(`return [...document.querySelectorAll('[data-testid=people-card] .person')].map((p) => p.textContent);`);
          return view.status === 'open' && view.peers.some((p) => p.node === otherNode) && lines.length === 2 && lines[0] === 'Analyst (you)' ? lines : false;
        }, 30000);
      }

      await a.exec(`window.__kavrel.addAnnotation({ kind: 'country', iso3: 'NOR' }, 'Ferry traffic halted', ['ports']);`);
      const sent = Date.now();
      await waitFor('A\'s note in B\'s docs', async () => (await notes(b)).includes('Ferry traffic halted'), 5000, 50);
      const took = Date.now() - sent;
      assert(took < 2000, `the note took ${took} ms to arrive`);

      // B leaves and comes back with the wrong passphrase: the relay refuses each attempt, the
      // member keeps trying, and the room's stored notes stay.
      await press(b, 'Leave room');
      // The panel keeps listing the shared collections, now from the offline room ("closed").
      await waitFor('B out of the room', async () => {
        const view = await collab(b);
        return view.identity === null && view.status !== 'open';
      });
      await b.exec(`window.__seen = []; window.__kavrel.subscribe((v) => window.__seen.push(v.status + '|' + (v.detail ?? '')));`);
      await b.exec(TYPE, ['input[name=passphrase]', 'not the passphrase']);
      await press(b, 'Start');
      // A refusal is a change to the error: the chip keeps showing it through the closing that
      // follows, so the store may repeat it before the next attempt.
      const refusals = (seen) => seen.filter((s, i) => s === 'error|bad room code' && seen[i - 1] !== s).length;
      await waitFor('two refusals', async () => refusals(await b.exec('return window.__seen;')) >= 2, 15000, 100);
      const seen = await b.exec('return window.__seen;');
      const firstError = seen.indexOf('error|bad room code');
      assert(seen.slice(firstError + 1).some((s) => s.startsWith('connecting|')), `no new attempt after the refusal: ${seen.join(', ')}`);
      const stored = await notes(b);
      assert(stored.includes('Ferry traffic halted'), `the room's stored notes after the refusals: ${JSON.stringify(stored)}; the page's warnings: ${(await warnings(b)).join(' | ')}`);
    }, { timeoutMs: 240000 });
  });
}
