// What a program and the processes it started cost, read from /proc: CPU time, resident memory
// and its peak, per process, for the program itself and for its web engine's helpers.
import { readFileSync } from 'node:fs';
import { processStat, processTree } from '../../e2e/desktop/lib.mjs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function statusKib(pid, key) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

/**
 * One reading of the program `root`: CPU seconds, RSS and peak RSS (KiB) of the program itself
 * ("host") and of its web processes ("web"; every WebKit helper below it counts there).
 */
export function reading(root) {
  const r = { host: { cpu: 0, rss: 0, hwm: 0 }, web: { cpu: 0, rss: 0, hwm: 0 }, processes: [] };
  for (const p of processTree(root)) {
    try {
      const part = p.pid === root ? r.host : r.web;
      const cpu = processStat(p.pid).ticks / TICKS_PER_SECOND;
      const rss = statusKib(p.pid, 'VmRSS');
      const hwm = statusKib(p.pid, 'VmHWM');
      part.cpu += cpu;
      part.rss += rss;
      part.hwm += hwm;
      r.processes.push({ pid: p.pid, name: p.name, cpu, rss, hwm });
    } catch {
      // ended meanwhile
    }
  }
  return r;
}

export const mib = (kib) => (kib / 1024).toFixed(1);
