// The reference relay: what the host's relay does, in the smallest Node.js form. Connects over
// wss, subscribes, collects messages for 500 ms, joins them into one batch and hands the batch
// to a sink that drops it. Prints one JSON line of figures when the time is up.
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const port = Number(args.port);
const seconds = Number(args.seconds ?? 10);
const ca = readFileSync(args.ca);

let messages = 0;
let batches = 0;
let bytes = 0;
let batch = [];
const rss = [];

function sink(payload) {
  // Fire and forget, like an event no page reads.
  bytes += payload.length;
  batches += 1;
}

// Before any connection: the figure that peak memory is measured from.
const idleRssKib = Math.round(process.memoryUsage.rss() / 1024);
const started = process.hrtime.bigint();
const cpuStart = process.cpuUsage();
const ws = new WebSocket(`wss://localhost:${port}/v0/stream`, { ca, perMessageDeflate: false });
ws.on('open', () => {
  ws.send(JSON.stringify({ APIKey: 'bench', BoundingBoxes: [[[-90, -180], [90, 180]]], FilterMessageTypes: ['PositionReport'] }));
});
ws.on('message', (data, isBinary) => {
  batch.push(isBinary ? data.toString('utf8') : data.toString());
});
ws.on('error', (e) => {
  console.error(`relay error: ${e.message}`);
  process.exit(1);
});
const ticker = setInterval(() => {
  if (batch.length === 0) return;
  messages += batch.length;
  sink('[' + batch.join(',') + ']');
  batch = [];
}, 500);
const sampler = setInterval(() => rss.push(Math.round(process.memoryUsage.rss() / 1024)), 1000);

setTimeout(() => {
  clearInterval(ticker);
  clearInterval(sampler);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  const usage = process.resourceUsage();
  console.log(JSON.stringify({
    relay: 'node-ws',
    messages,
    batches,
    bytes,
    seconds: elapsed,
    cpu_seconds: (cpu.user + cpu.system) / 1e6,
    peak_rss_kib: usage.maxRSS,
    idle_rss_kib: idleRssKib,
    rss_kib: rss,
  }));
  ws.terminate();
  process.exit(0);
}, seconds * 1000 + 100);
