// The whole desktop program under the AIS flood, against the Node.js `ws` reference relay on the
// same flood server in the same run. Run inside the private namespaces of the ship test
// (e2e/desktop/ships/netns.sh), where "stream.aisstream.io" is loopback and a private Secret
// Service holds the key:
//   node flood.mjs <program> <folder> [--seconds 10]   (or FLOOD_SECONDS)
// Environment: AIS_BENCH (the ais_bench executable), NODE_RELAY (bench/ais/node/relay.mjs).
// Figures: CPU per 10,000 messages of the program and of its web processes, their peak RSS, and
// how long after the stream's end the last "ais://status" reaches the page (page-side clock).
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { spawn } from 'node:child_process';
import { callHost, makeHome, openSession, programProfile, programsInHome, run, runAlone, sleep, start, startDisplay, waitFor } from '../../e2e/desktop/lib.mjs';
import { mib, reading } from './procs.mjs';

const [program, dir, ...rest] = process.argv.slice(2);
const flags = Object.fromEntries(rest.reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const seconds = Number(flags.seconds ?? process.env.FLOOD_SECONDS ?? 10);
const profile = programProfile(program);
globalThis.e2eProfile = profile;
const QUIET_MS = 3000;

// Only the small events are parsed: a batch is tens of MB, and parsing it here would be the
// probe's cost, not the program's.
const RECORDER = `
const r = window.deskBench = { statuses: [], batches: 0, batchChars: 0 };
document.addEventListener('shell:event', (e) => {
  const d = e.detail;
  if (typeof d !== 'string') return;
  if (d.startsWith('{"event":"ais://batch"')) {
    r.batches += 1;
    r.batchChars += d.length;
    return;
  }
  if (d.length > 4096 || !d.includes('ais://status')) return;
  let m; try { m = JSON.parse(d); } catch (_) { return; }
  if (m.event === 'ais://status') r.statuses.push({ at: Date.now(), ...m.payload });
});
`;

// The flood server; each line it prints after its port is one connection's end of stream.
async function startServer(ca) {
  const child = spawn(process.env.AIS_BENCH, ['serve', '--ca', ca, '--port', '443', '--names', 'stream.aisstream.io',
    '--stream-seconds', String(seconds), '--seconds', '3600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const ends = [];
  let waiting = null;
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the flood server ended (${code})`)));
    lines.once('line', resolve);
  });
  lines.on('line', (l) => {
    ends.push(JSON.parse(l));
    waiting?.();
  });
  return {
    port,
    ended: () => ends.length,
    nextEnd: async (count) => {
      while (ends.length < count) await new Promise((r) => (waiting = r));
      return ends[count - 1];
    },
    stop: () => child.kill('SIGTERM'),
  };
}

async function nodeReference(ca) {
  const out = await run('node', [process.env.NODE_RELAY, '--port', '443', '--ca', ca, '--seconds', String(seconds)]);
  const j = JSON.parse(out.toString().trim().split('\n').pop());
  return { messages: j.messages, rate: j.messages / j.seconds, cpuPer10k: (j.cpu_seconds * 1000 / j.messages) * 10000, peakRss: j.peak_rss_kib, idleRss: j.idle_rss_kib };
}

async function wholeProgram(t, ca, server, endIndex) {
  const display = await startDisplay(t);
  const home = makeHome(t);
  const { driver } = await openSession(t, { home, program, mounted: profile.mounted, env: { DISPLAY: display, SSL_CERT_FILE: ca } });
  const stored = await callHost(driver, 'secret_set', { args: { name: 'aisstream.key', value: 'desk-bench-key' } });
  if (stored.ok === false) throw new Error(`secret_set: ${stored.text}`);
  await driver.exec(RECORDER);
  const [host] = programsInHome(program, home.dir);
  if (!host) throw new Error('the program is not running');
  const before = reading(host);
  await driver.click(await driver.element('[data-testid=ship-layer]'));
  const end = await server.nextEnd(endIndex);
  // The page's last status: none new for a while after the stream's end.
  let statuses = [];
  for (;;) {
    statuses = await driver.exec('return window.deskBench.statuses;');
    const last = statuses[statuses.length - 1];
    if (last && Date.now() - Math.max(last.at, end.ended_ms) > QUIET_MS) break;
    if (Date.now() - end.ended_ms > 120000) throw new Error('statuses still arriving 120 s after the stream ended');
    await sleep(200);
  }
  const last = statuses[statuses.length - 1];
  const after = reading(host);
  const batches = await driver.exec('return { n: window.deskBench.batches, chars: window.deskBench.batchChars };');
  const messages = last.messages;
  return {
    messages,
    sent: end.messages,
    lastStatusMs: last.at - end.ended_ms,
    lastState: `${last.state}: ${last.detail}`,
    batches,
    rate: end.messages / seconds,
    hostCpuPer10k: ((after.host.cpu - before.host.cpu) * 1000 / messages) * 10000,
    webCpuPer10k: ((after.web.cpu - before.web.cpu) * 1000 / messages) * 10000,
    hostPeak: after.host.hwm,
    webPeak: after.web.hwm,
    hostIdle: before.host.rss,
    webIdle: before.web.rss,
  };
}

await runAlone('flood', dir, async (t) => {
  const ca = join(dir, 'flood-ca.pem');
  const server = await startServer(ca);
  t.defer(() => server.stop());
  const node = await nodeReference(ca);
  // The reference may leave before its stream ends (then its session says nothing) or after;
  // either way, the program's end of stream is the next one said from here.
  await sleep(1000);
  const ours = await wholeProgram(t, ca, server, server.ended() + 1);
  const whole = ours.hostCpuPer10k + ours.webCpuPer10k;
  console.log(`AIS flood through the whole desktop program, ${seconds} s of stream per run`);
  console.log(`node + ws reference     ${node.rate.toFixed(0).padStart(8)} msg/s  ${node.cpuPer10k.toFixed(1)} ms CPU/10k  peak ${mib(node.peakRss)} MiB (idle ${mib(node.idleRss)})`);
  console.log(`desktop program         ${ours.rate.toFixed(0).padStart(8)} msg/s  host ${ours.hostCpuPer10k.toFixed(1)} + web ${ours.webCpuPer10k.toFixed(1)} = ${whole.toFixed(1)} ms CPU/10k`);
  console.log(`                        peak RSS host ${mib(ours.hostPeak)} MiB (idle ${mib(ours.hostIdle)}), web ${mib(ours.webPeak)} MiB (idle ${mib(ours.webIdle)})`);
  console.log(`                        ${ours.messages} messages (${ours.sent} sent and the confirmation) reached the page's status; last status ${ours.lastStatusMs} ms after the stream's end ("${ours.lastState}")`);
  console.log(`                        the page took ${ours.batches.n} batch events, ${mib(ours.batches.chars / 1024)} MiB of detail text`);
  console.log(`ratio (program / node): CPU per message host x${(ours.hostCpuPer10k / node.cpuPer10k).toFixed(2)}, host+web x${(whole / node.cpuPer10k).toFixed(2)}; ` +
    `throughput x${(ours.rate / node.rate).toFixed(2)}; peak RSS host+web x${((ours.hostPeak + ours.webPeak) / node.peakRss).toFixed(2)}`);
});
