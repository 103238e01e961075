// Hybrid logical clock stamps: wall-clock milliseconds, a counter for changes within one
// millisecond, and the replica id that breaks the remaining ties.

import { MAX_NODE_LENGTH, type Hlc } from './model';
import { isObject } from './records';

/** A peer whose clock runs further ahead than this could drag every replica into the future. */
const FUTURE_WINDOW_MS = 300_000;
/**
 * The greatest counter a stamp may carry. Counters restart at every new millisecond of the wall
 * clock, so an honest replica stays far below it even with its clock held minutes ahead by a
 * skewed peer; past 2^53 a counter no longer grows by one, and a clock holding such a remote
 * counter would give every later local change the same stamp. A clock that reaches the limit
 * moves on to the next millisecond instead, so no stamp of an honest replica exceeds it.
 */
export const MAX_COUNTER = 2 ** 32 - 1;

export function isHlc(v: unknown): v is Hlc {
  return (
    isObject(v) && Number.isFinite(v['ms']) && Number.isFinite(v['c']) && typeof v['node'] === 'string'
  );
}

/**
 * A stamp that a replica can take into its clock and still advance from it: whole numbers, the
 * time not before the epoch and the counter within its limit.
 */
export function isSaneHlc(v: unknown): v is Hlc {
  if (!isHlc(v)) return false;
  const { ms, c, node } = v;
  return (
    Number.isSafeInteger(ms) && ms >= 0 && Number.isInteger(c) && c >= 0 && c <= MAX_COUNTER && node.length <= MAX_NODE_LENGTH
  );
}

/** True for a stamp that `apply` skips for now: more than 5 minutes past `now`. */
export function liesAhead(hlc: Hlc, now: number): boolean {
  return hlc.ms > now + FUTURE_WINDOW_MS;
}

export function compareHlc(a: Hlc, b: Hlc): number {
  if (a.ms !== b.ms) return a.ms < b.ms ? -1 : 1;
  if (a.c !== b.c) return a.c < b.c ? -1 : 1;
  if (a.node !== b.node) return a.node < b.node ? -1 : 1;
  return 0;
}

/** A counter past the limit carries into the next millisecond, which sorts after it. */
function stamp(ms: number, c: number, node: string): Hlc {
  return c > MAX_COUNTER ? { ms: ms + 1, c: 0, node } : { ms, c, node };
}

export function tick(clock: Hlc, now: number): Hlc {
  return now > clock.ms ? { ms: now, c: 0, node: clock.node } : stamp(clock.ms, clock.c + 1, clock.node);
}

export function receive(clock: Hlc, remote: Hlc, now: number): Hlc {
  const ms = Math.max(clock.ms, remote.ms, now);
  let c: number;
  if (ms === clock.ms && ms === remote.ms) c = Math.max(clock.c, remote.c) + 1;
  else if (ms === clock.ms) c = clock.c + 1;
  else if (ms === remote.ms) c = remote.c + 1;
  else c = 0;
  return stamp(ms, c, clock.node);
}
