// The ship test's inner part, run by netns.sh inside namespaces of its own, so that the program
// reaches "stream.aisstream.io" on loopback, where this test's own service answers with a
// certificate from a test authority that the program trusts through SSL_CERT_FILE only.
//   node inner.mjs <program> <folder>
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { assert, assertEqual, callHost, makeHome, openSession, programProfile, run, runAlone, sleep, start, startDisplay, WAIT_SCALE, waitFor } from '../lib.mjs';
import { startAisService } from './ais-service.mjs';

const [program, dir] = process.argv.slice(2);
const profile = programProfile(program);
globalThis.e2eProfile = profile;
const KEY = 'e2e-key-0123456789abcdef';
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';
const TIME_LIMIT_MS = 150000;
const POPOUT = 'popout-ships';
const SUFFIX = " (the main window's connection)";

async function makeAuthority() {
  const f = (name) => join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  await run('openssl', ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
    '-subj', '/CN=KAVREL e2e test authority', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  await run('openssl', ['req', ...ec, '-keyout', f('service.key'), '-out', f('service.csr'), '-subj', '/CN=stream.aisstream.io']);
  await run('sh', ['-c', `printf 'subjectAltName=DNS:stream.aisstream.io\\nextendedKeyUsage=serverAuth\\n' >"${f('ext.cnf')}"`]);
  await run('openssl', ['x509', '-req', '-in', f('service.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('ext.cnf'), '-out', f('service.pem')]);
  return { ca: f('ca.pem'), key: readFileSync(f('service.key')), cert: readFileSync(f('service.pem')) };
}

function position(mmsi, i) {
  return {
    MessageType: 'PositionReport',
    MetaData: { MMSI: mmsi, ShipName: `E2E SHIP ${mmsi % 1000}@@@@`, latitude: 26.5, longitude: 56.2, time_utc: new Date().toISOString().replace('T', ' ').replace('Z', '000 +0000 UTC') },
    Message: { PositionReport: { Latitude: 26.5 + i * 0.001, Longitude: 56.2, Sog: 11.5, Cog: 250, TrueHeading: 248, NavigationalStatus: 0, UserID: mmsi } },
  };
}

// Kept in the page: the host's statuses, the first batch with a ship in it, when the vessel count
// first left zero, and each state the ship line showed. Times are the page's own clock, so
// WebDriver's round trips do not count.
const RECORDER = `
const r = window.e2eShips = { statuses: [], firstBatch: null, filled: null, states: [], bus: [] };
document.addEventListener('shell:event', (e) => {
  // A string payload comes unescaped after a head line; every other detail is JSON.
  const d = e.detail, lineEnd = d.indexOf('\\n');
  let m; try { m = lineEnd < 0 ? JSON.parse(d) : { ...JSON.parse(d.slice(0, lineEnd)), payload: d.slice(lineEnd + 1) }; } catch (_) { return; }
  if (m.event === 'ais://status') r.statuses.push(m.payload);
  if (m.event === 'ais://batch' && r.firstBatch === null && String(m.payload).includes('PositionReport')) r.firstBatch = performance.now();
  if (m.event === 'kavrel://windows') r.bus.push(m.payload);
});
new MutationObserver(() => {
  const v = document.querySelector('[data-testid=ship-vessels]')?.textContent ?? '';
  if (r.filled === null && /^[1-9]/.test(v)) r.filled = performance.now();
  const s = document.querySelector('[data-testid=ship-state]')?.textContent;
  if (s && r.states[r.states.length - 1] !== s) r.states.push(s);
}).observe(document.body, { subtree: true, childList: true, characterData: true });
`;

async function body(t) {
  const authority = await makeAuthority();
  const service = await startAisService({ key: authority.key, cert: authority.cert });
  t.defer(() => service.close());
  // A window manager, so the pop-out can be brought forward and take the keyboard.
  const display = await startDisplay(t, { windowManager: true });
  process.env.DISPLAY = display;
  const home = makeHome(t);
  const { driver } = await openSession(t, {
    home,
    program,
    mounted: profile.mounted,
    env: { DISPLAY: display, SSL_CERT_FILE: authority.ca },
  });
  const text = (testId) => driver.exec(`return document.querySelector('[data-testid="${testId}"]')?.textContent ?? null;`);
  const click = async (css) => driver.click(await driver.element(css));
  await driver.exec(RECORDER);
  assertEqual(await text('ship-state'), 'off', 'ship state at start');

  // A person stores the key in the dialog (the page's secret_set to the Secret Service).
  await click('[data-testid=api-keys-button]');
  const input = await waitFor('the API keys dialog', async () => (await driver.elements('[data-testid="key-aisstream.key"] input'))[0], 15000);
  await driver.request('POST', driver.s(`/element/${input[ELEMENT_KEY]}/value`), { text: KEY });
  await click('[data-testid="key-aisstream.key"] button');
  await waitFor('the key to be stored', async () => (await text('key-state')) === 'stored', 10000);
  assert(!(await driver.exec('return document.body.innerHTML;')).includes(KEY), 'the dialog shows the stored key');
  const status = await callHost(driver, 'secret_status', { args: { names: ['aisstream.key'] } });
  assertEqual(JSON.stringify(status.value), '["aisstream.key"]', 'secret_status');
  await click('[data-testid=api-keys] button[aria-label=Close]');

  // Ships on: one connection, one subscription in one frame, the six watch areas.
  await click('[data-testid=ship-layer]');
  const conn = await waitFor('the subscription', async () => service.connections[0]?.subscriptions[0] && service.connections[0], 30000);
  const sub = conn.subscriptions[0];
  assert(sub.parsed, `subscription is not JSON: ${sub.text}`);
  assertEqual(sub.frames, 1, 'frames of the subscription');
  assertEqual(sub.parsed.APIKey, KEY, 'APIKey');
  assertEqual(sub.parsed.BoundingBoxes.length, 6, 'boxes');
  assertEqual(JSON.stringify(sub.parsed.BoundingBoxes[0]), '[[22,47.5],[30.6,60.5]]', 'first box (Hormuz)');
  assertEqual(JSON.stringify(sub.parsed.FilterMessageTypes),
    '["PositionReport","ShipStaticData","StandardClassBPositionReport","ExtendedClassBPositionReport"]', 'message kinds');

  conn.send([{ MessageType: 'SubscriptionConfirmation', MetaData: {}, Message: { SubscriptionConfirmation: {} } }]);
  conn.send([position(211000001, 0), position(211000002, 0), position(2311234, 0)]);
  let tick = 1;
  const feed = setInterval(() => conn.send([position(211000001, tick++)]), 400);
  t.defer(() => clearInterval(feed));

  await waitFor('"open" with 6 areas', async () => (await text('ship-status')) === 'open: 6 areas', 30000);
  const rec = await driver.exec('return window.e2eShips;');
  const states = rec.statuses.map((s) => `${s.state}: ${s.detail}`);
  assertEqual(states[0], 'connecting: Connecting to aisstream.io…', 'first status');
  assert(states.indexOf('open: 6 areas') > 0, `statuses: ${JSON.stringify(states)}`);
  assertEqual(rec.states.slice(0, 3).join(' > '), 'off > connecting > open', 'states the ship line showed');

  const filled = await waitFor('the vessels to be published', async () => {
    const r = await driver.exec('return window.e2eShips;');
    return r.filled !== null && r;
  }, 10000);
  const delay = filled.filled - filled.firstBatch;
  console.log(`ships published ${Math.round(delay)} ms after the first batch`);
  // The page publishes 1.5 s after a batch; on a loaded machine its timer fires late.
  const latest = 1500 + 500 * WAIT_SCALE;
  assert(delay >= 0 && delay <= latest, `ships published ${Math.round(delay)} ms after the first batch (at most ${latest} ms)`);
  assertEqual(await text('ship-vessels'), '3 vessels', 'vessels held');

  // A pop-out listens to the same events and says whose connection it is.
  const opened = await callHost(driver, 'webview:create_window', {
    args: { label: POPOUT, url: 'index.html?popout=1&view=map', title: `KAVREL - ${POPOUT}`, width: 1200, height: 800, minWidth: 900, minHeight: 600 },
  });
  assertEqual(opened.ok, true, `create_window: ${opened.text}`);
  await waitFor('the pop-out to announce itself', async () =>
    (await driver.exec('return window.e2eShips.bus;')).some((m) => m?.kind === 'hello' && m.from === POPOUT), 30000);
  const [popId] = await waitFor('the pop-out window', async () => {
    const out = await run('xdotool', ['search', '--onlyvisible', '--name', `^KAVREL - ${POPOUT}$`]).catch(() => Buffer.from(''));
    const ids = out.toString().split('\n').filter(Boolean);
    return ids.length ? ids : null;
  }, 15000);
  // What the pop-out shows, read the way a person would copy it: select all, copy, paste.
  let copied = '';
  await waitFor('the pop-out to show the main window\'s connection', async () => {
    await run('xdotool', ['windowactivate', '--sync', popId]).catch(() => {});
    await run('xdotool', ['mousemove', '--window', popId, '600', '500', 'click', '1']);
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c']);
    await sleep(200);
    copied = (await run('xclip', ['-o', '-selection', 'clipboard']).catch((e) => Buffer.from(e.message))).toString();
    // Its own table fills from the same batches; it publishes 1.5 s after its first one.
    return copied.includes(`open: 6 areas${SUFFIX}`) && /\n[1-9]\d* vessels\n/.test(copied) && copied;
  }, 30000, 500).catch((e) => {
    throw new Error(`${e.message}; the pop-out's text: ${JSON.stringify(copied)}`);
  });
  assertEqual(service.connections.length, 1, 'connections to the service (the pop-out must not start one)');
  assertEqual(conn.subscriptions.length, 1, 'subscriptions (the pop-out must not re-subscribe)');

  // Ships off: the relay leaves its connection, the line says "off" (the relay's own "closed"
  // may follow it).
  await click('[data-testid=ship-layer]');
  await waitFor('the relay to close its connection', async () => conn.closedByRelay, 15000);
  await waitFor('"off"', async () => (await driver.exec('return window.e2eShips.states;')).includes('off', 1), 15000);
  const last = await text('ship-status');
  assert(last === 'off' || last === 'closed: Stopped', `ship status after switching off: ${last}`);
}

await runAlone('ships', dir, body, { timeLimitMs: TIME_LIMIT_MS });
