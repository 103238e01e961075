// What a program and the processes it started cost, read from /proc: CPU time, resident memory
// and its peak, per process, for the program itself and for its web engine's helpers.
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The name may hold spaces and parentheses; the fields after it are plain numbers.
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { name: text.slice(text.indexOf('(') + 1, close), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

function statusKib(pid, key) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

/** The program `root` and every process below it, each with its name. */
export function tree(root) {
  const children = new Map();
  const names = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const s = stat(entry);
      names.set(Number(entry), s.name);
      if (!children.has(s.ppid)) children.set(s.ppid, []);
      children.get(s.ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    out.push({ pid, name: names.get(pid) ?? '?' });
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

/**
 * One reading of the program `root`: CPU seconds, RSS and peak RSS (KiB) of the program itself
 * ("host") and of its web processes ("web"; every WebKit helper below it counts there).
 */
export function reading(root) {
  const r = { host: { cpu: 0, rss: 0, hwm: 0 }, web: { cpu: 0, rss: 0, hwm: 0 }, processes: [] };
  for (const p of tree(root)) {
    try {
      const part = p.pid === root ? r.host : r.web;
      const cpu = stat(p.pid).ticks / TICKS_PER_SECOND;
      const rss = statusKib(p.pid, 'VmRSS');
      const hwm = statusKib(p.pid, 'VmHWM');
      part.cpu += cpu;
      part.rss += rss;
      part.hwm += hwm;
      r.processes.push({ ...p, cpu, rss, hwm });
    } catch {
      // ended meanwhile
    }
  }
  return r;
}

export const mib = (kib) => (kib / 1024).toFixed(1);
