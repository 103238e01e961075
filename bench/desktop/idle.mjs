// The desktop program against a bare WebKitGTK window showing the same page, each started in
// turn on the same private X server: cold start to first paint, then idle CPU and memory of
// the program and its web processes.
//   node idle.mjs <program> <bare window> <page folder> [--rounds 2] [--settle 10] [--idle 20]
//     [--shots DIR]   (a screenshot of each window once it has settled, to see what was painted)
// First paint is read the same way for both, from outside: once the window is mapped, a column
// through its middle is captured until it holds more than one colour (an unpainted window is
// one colour; the page's first frame has its header line in it).
import { join } from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { makeHome, run, sleep, start, startDisplay } from '../../e2e/desktop/lib.mjs';
import { mib, reading } from './procs.mjs';

const [program, bare, page, ...rest] = process.argv.slice(2);
const flags = Object.fromEntries(rest.reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const rounds = Number(flags.rounds ?? 2);
const settleMs = Number(flags.settle ?? 10) * 1000;
const idleMs = Number(flags.idle ?? 20) * 1000;
const COLUMN_X = 800;
const HEIGHT = 960;
const FIRST_PAINT_LIMIT_MS = 60000;
let shot = 1;

// The program's mapped window, once there is one: its id and size.
async function windowOf(pid, env) {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], env).catch(() => Buffer.from(''))).toString().split('\n').filter(Boolean);
  for (const id of ids) {
    const g = (await run('xdotool', ['getwindowgeometry', '--shell', id], env)).toString();
    const width = Number(g.match(/WIDTH=(\d+)/)?.[1]);
    const height = Number(g.match(/HEIGHT=(\d+)/)?.[1]);
    if (width > 100 && height > 100) return { id, width, height };
  }
  return null;
}

// Whether a column through the middle of the window holds more than one colour.
async function painted(win, env) {
  const out = await run('import', ['-silent', '-window', win.id, '-crop', `1x${win.height}+${Math.floor(win.width / 2)}+0`, '-depth', '8', 'rgb:-'], env);
  const colours = new Set();
  for (let i = 0; i + 2 < out.length; i += 3) colours.add((out[i] << 16) | (out[i + 1] << 8) | out[i + 2]);
  return colours.size > 1;
}

async function measure(name, argv, display) {
  const home = makeHome();
  const logDir = mkdtempSync(join(tmpdir(), 'desktop-bench-'));
  const started = performance.now();
  const proc = start(argv[0], argv.slice(1), { ...process.env, ...home.env, DISPLAY: display }, join(logDir, 'out.log'));
  try {
    const env = { ...process.env, DISPLAY: display };
    let firstPaint = null;
    let mapped = null;
    let win = null;
    while (firstPaint === null && performance.now() - started < FIRST_PAINT_LIMIT_MS) {
      if (proc.child.exitCode !== null) throw new Error(`${name} ended early: ${proc.output()}`);
      if (!win) {
        win = await windowOf(proc.child.pid, env);
        if (win) mapped = performance.now() - started;
      } else if (await painted(win, env).catch(() => false)) {
        firstPaint = performance.now() - started;
      }
    }
    if (firstPaint === null) throw new Error(`${name}: nothing painted within ${FIRST_PAINT_LIMIT_MS} ms`);
    await sleep(Math.max(0, started + settleMs - performance.now()));
    if (flags.shots) {
      await run('import', ['-silent', '-window', 'root', '-crop', `1600x${HEIGHT}+0+0`, join(flags.shots, `${name.replace(/ /g, '-')}-${shot++}.png`)],
        { ...process.env, DISPLAY: display });
    }
    const a = reading(proc.child.pid);
    const t0 = performance.now();
    await sleep(idleMs);
    const b = reading(proc.child.pid);
    const seconds = (performance.now() - t0) / 1000;
    return {
      name,
      firstPaint,
      mapped,
      own: proc.output().match(/loaded after (\d+) ms/)?.[1],
      hostCpu: (b.host.cpu - a.host.cpu) / seconds,
      webCpu: (b.web.cpu - a.web.cpu) / seconds,
      hostRss: b.host.rss,
      webRss: b.web.rss,
      processes: b.processes.map((p) => `${p.name}:${mib(p.rss)}`).join(' '),
    };
  } finally {
    await proc.stop();
    home.remove();
    rmSync(logDir, { recursive: true, force: true });
  }
}

const cleanups = [];
const t = { defer: (fn) => cleanups.push(fn) };
try {
  const display = await startDisplay(t);
  const results = { program: [], bare: [] };
  for (let r = 0; r < rounds; r++) {
    results.bare.push(await measure('bare window', [bare, page], display));
    results.program.push(await measure('desktop program', [program], display));
  }
  const line = (f) =>
    `window ${f.mapped.toFixed(0).padStart(5)} ms, first paint ${f.firstPaint.toFixed(0).padStart(5)} ms  idle CPU host ${(f.hostCpu * 100).toFixed(2)}% web ${(f.webCpu * 100).toFixed(2)}% of a core  ` +
    `RSS host ${mib(f.hostRss)} + web ${mib(f.webRss)} = ${mib(f.hostRss + f.webRss)} MiB`;
  console.log(`Idle desktop program against a bare WebKitGTK window, same page; settle ${settleMs / 1000} s, idle ${idleMs / 1000} s`);
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor((xs.length - 1) / 2)];
  for (let r = 0; r < rounds; r++) {
    const [p, b] = [results.program[r], results.bare[r]];
    console.log(`round ${r + 1}`);
    console.log(`  bare window      ${line(b)}${b.own ? ` (its page loaded after ${b.own} ms)` : ''}`);
    console.log(`                   ${b.processes}`);
    console.log(`  desktop program  ${line(p)}`);
    console.log(`                   ${p.processes}`);
    console.log(`  ratio (program / bare): first paint x${(p.firstPaint / b.firstPaint).toFixed(2)}, RSS x${((p.hostRss + p.webRss) / (b.hostRss + b.webRss)).toFixed(2)}, ` +
      `idle CPU ${((p.hostCpu + p.webCpu) * 100).toFixed(2)}% vs ${((b.hostCpu + b.webCpu) * 100).toFixed(2)}%`);
  }
  const fp = (k) => median(results[k].map((f) => f.firstPaint));
  const rss = (k) => median(results[k].map((f) => f.hostRss + f.webRss));
  console.log(`medians: first paint ${fp('program').toFixed(0)} vs ${fp('bare').toFixed(0)} ms (x${(fp('program') / fp('bare')).toFixed(2)}), ` +
    `RSS ${mib(rss('program'))} vs ${mib(rss('bare'))} MiB (x${(rss('program') / rss('bare')).toFixed(2)})`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
