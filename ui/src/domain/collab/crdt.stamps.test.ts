// Stamps a replica can take into its clock and still advance from: what no honest replica makes is
// refused, and a clock at the counter's limit moves on instead of standing still.

import { describe, expect, it } from 'vitest';
import { MAX_COUNTER, apply, compareHlc, emptyReplica, isValidOp, list, localOp, receive, tick, type Hlc, type Op } from './crdt';

const NOW = 1_800_000_000_000;

function op(hlc: Partial<Hlc>, id = 'op-1'): Op {
  return {
    id,
    hlc: { ms: NOW, c: 0, node: 'peer', ...hlc },
    room: 'room',
    coll: 'annotations',
    key: 'k',
    value: { text: 'theirs' },
    actor: 'u',
    actorName: 'U',
  };
}

describe('stamps a clock can advance from', () => {
  it.each<[string, Partial<Hlc>, boolean]>([
    ['a counter of 2^53', { c: 2 ** 53 }, false],
    ['a counter one past the limit', { c: MAX_COUNTER + 1 }, false],
    ['a negative counter', { c: -(2 ** 60) }, false],
    ['a counter with a fraction', { c: 0.5 }, false],
    ['a time with a fraction', { ms: NOW + 0.5 }, false],
    ['a time before the epoch', { ms: -1 }, false],
    ['a counter at the limit', { c: MAX_COUNTER }, true],
    ['a clock four minutes ahead that has counted far', { ms: NOW + 240_000, c: 1_000_000 }, true],
    ['the epoch itself', { ms: 0 }, true],
  ])('%s: valid %s', (_name, hlc, valid) => {
    expect(isValidOp(op(hlc))).toBe(valid);
    expect(apply(emptyReplica('me'), [op(hlc)], NOW).log).toHaveLength(valid ? 1 : 0);
  });

  it('moves a clock at the limit on to the next millisecond, so a delete after it still wins', () => {
    expect(tick({ ms: 5, c: MAX_COUNTER, node: 'me' }, 5)).toEqual({ ms: 6, c: 0, node: 'me' });
    expect(receive({ ms: 5, c: 0, node: 'me' }, { ms: 5, c: MAX_COUNTER, node: 'r' }, 1)).toEqual({ ms: 6, c: 0, node: 'me' });

    const ahead = NOW + 1000;
    const s = apply(emptyReplica('me'), [op({ ms: ahead, c: MAX_COUNTER })], NOW);
    expect(s.clock).toEqual({ ms: ahead + 1, c: 0, node: 'me' });
    const input = { room: 'room', coll: 'annotations' as const, key: 'k', actor: 'a', actorName: 'A' };
    const wrote = localOp(s, { ...input, value: { text: 'mine' } }, NOW, () => 'mine');
    const deleted = localOp(wrote.state, { ...input, value: null }, NOW, () => 'gone');
    expect(compareHlc(wrote.op.hlc, { ms: ahead, c: MAX_COUNTER, node: 'peer' })).toBeGreaterThan(0);
    expect(compareHlc(deleted.op.hlc, wrote.op.hlc)).toBeGreaterThan(0);
    expect(isValidOp(deleted.op)).toBe(true);
    expect(list(deleted.state, 'annotations')).toEqual([]);
  });
});
