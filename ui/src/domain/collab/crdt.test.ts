import { describe, expect, it } from 'vitest';
import {
  COLLECTIONS,
  MAX_VALUE_BYTES,
  apply,
  compareHlc,
  emptyReplica,
  isValidOp,
  list,
  localOp,
  opsSince,
  parseWire,
  receive,
  tick,
  type Collection,
  type Hlc,
  type Op,
  type ReplicaState,
} from './crdt';

const NOW = 1_000_000;

let serial = 0;
function op(fields: Partial<Omit<Op, 'hlc'>> & { hlc?: Partial<Hlc> }): Op {
  const { hlc, ...rest } = fields;
  serial += 1;
  return {
    id: `op-${serial}`,
    hlc: { ms: 100, c: 0, node: 'n1', ...hlc },
    room: 'room',
    coll: 'annotations',
    key: 'k',
    value: { text: 'x' },
    actor: 'u1',
    actorName: 'Ann',
    ...rest,
  };
}

const applyEach = (s: ReplicaState, ops: readonly Op[], now = NOW) =>
  ops.reduce((acc, o) => apply(acc, [o], now), s);

function permutations<T>(items: readonly T[]): T[][] {
  if (items.length <= 1) return [items.slice()];
  return items.flatMap((item, i) =>
    permutations([...items.slice(0, i), ...items.slice(i + 1)]).map((rest) => [item, ...rest]),
  );
}

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const child of Object.values(value)) deepFreeze(child);
  }
  return value;
}

describe('compareHlc, tick and receive', () => {
  it.each<[string, Hlc, Hlc, number]>([
    ['ms decides first', { ms: 2, c: 0, node: 'a' }, { ms: 1, c: 9, node: 'z' }, 1],
    ['then the counter', { ms: 1, c: 1, node: 'a' }, { ms: 1, c: 2, node: 'a' }, -1],
    ['then the node', { ms: 1, c: 1, node: 'b' }, { ms: 1, c: 1, node: 'a' }, 1],
    // by code units "Z" (0x5a) sorts before "a" (0x61), whatever a locale says
    ['node by code units, not locale', { ms: 1, c: 1, node: 'Z' }, { ms: 1, c: 1, node: 'a' }, -1],
    // a surrogate (0xd83d) sorts before 0xff5e although its code point is greater
    ['astral node by code units', { ms: 1, c: 1, node: '\u{1f600}' }, { ms: 1, c: 1, node: '\uff5e' }, -1],
    ['equal', { ms: 1, c: 1, node: 'a' }, { ms: 1, c: 1, node: 'a' }, 0],
  ])('%s', (_name, a, b, sign) => {
    expect(Math.sign(compareHlc(a, b))).toBe(sign);
    expect(Math.sign(compareHlc(b, a))).toBe(0 - sign);
  });

  it.each<[string, Hlc, number, Hlc]>([
    ['wall clock ahead starts a new millisecond', { ms: 5, c: 3, node: 'me' }, 9, { ms: 9, c: 0, node: 'me' }],
    ['same millisecond counts up', { ms: 5, c: 3, node: 'me' }, 5, { ms: 5, c: 4, node: 'me' }],
    ['wall clock behind never runs the stamp backwards', { ms: 5, c: 3, node: 'me' }, 1, { ms: 5, c: 4, node: 'me' }],
  ])('tick: %s', (_name, clock, now, expected) => {
    expect(tick(clock, now)).toEqual(expected);
  });

  const local: Hlc = { ms: 10, c: 4, node: 'me' };
  it.each<[string, Hlc, number, Hlc]>([
    ['all three equal: greater counter + 1', { ms: 10, c: 7, node: 'r' }, 10, { ms: 10, c: 8, node: 'me' }],
    ['local ahead: local counter + 1', { ms: 8, c: 7, node: 'r' }, 9, { ms: 10, c: 5, node: 'me' }],
    ['remote ahead: remote counter + 1', { ms: 12, c: 7, node: 'r' }, 11, { ms: 12, c: 8, node: 'me' }],
    ['now ahead of both: counter 0', { ms: 12, c: 7, node: 'r' }, 20, { ms: 20, c: 0, node: 'me' }],
  ])('receive: %s', (_name, remote, now, expected) => {
    expect(receive(local, remote, now)).toEqual(expected);
  });
});

describe('emptyReplica', () => {
  it('has six empty collections in order, a zero clock and nothing seen', () => {
    const s = emptyReplica('n1');
    expect(Object.keys(s)).toEqual(['node', 'clock', 'docs', 'seen', 'log']);
    expect(Object.keys(s.docs)).toEqual([...COLLECTIONS]);
    expect(COLLECTIONS).toEqual(['annotations', 'comments', 'views', 'models', 'reports', 'watchlist']);
    expect(s).toEqual({
      node: 'n1',
      clock: { ms: 0, c: 0, node: 'n1' },
      docs: { annotations: {}, comments: {}, views: {}, models: {}, reports: {}, watchlist: {} },
      seen: {},
      log: [],
    });
  });
});

describe('merge rules', () => {
  // Each case is checked in every arrival order, as single-op batches and as one batch, and with
  // every op delivered twice: the winner may depend only on the stamps.
  const cases: { name: string; ops: Op[]; winner: number; live: boolean }[] = [
    {
      name: 'equal ms and c: the later node wins',
      ops: [op({ hlc: { ms: 5, c: 1, node: 'b' }, value: 'B' }), op({ hlc: { ms: 5, c: 1, node: 'a' }, value: 'A' })],
      winner: 0,
      live: true,
    },
    {
      name: 'equal ms: the greater counter wins over the later node',
      ops: [op({ hlc: { ms: 5, c: 2, node: 'a' } }), op({ hlc: { ms: 5, c: 1, node: 'z' } })],
      winner: 0,
      live: true,
    },
    {
      name: 'the later ms wins over a greater counter',
      ops: [op({ hlc: { ms: 5, c: 9 } }), op({ hlc: { ms: 6, c: 0 } })],
      winner: 1,
      live: true,
    },
    {
      name: 'update stamped after a delete revives',
      ops: [
        op({ hlc: { ms: 1 }, value: { v: 1 } }),
        op({ hlc: { ms: 2 }, value: null }),
        op({ hlc: { ms: 3 }, value: { v: 3 } }),
      ],
      winner: 2,
      live: true,
    },
    {
      name: 'delete stamped after an update hides',
      ops: [op({ hlc: { ms: 1 }, value: { v: 1 } }), op({ hlc: { ms: 2 }, value: null })],
      winner: 1,
      live: false,
    },
    {
      name: 'an op without value is a delete',
      ops: [op({ hlc: { ms: 1 } }), (({ value: _drop, ...rest }) => rest)(op({ hlc: { ms: 2 } }))],
      winner: 1,
      live: false,
    },
  ];

  it.each(cases)('$name', ({ ops, winner, live }) => {
    const w = ops[winner]!;
    const expected = { value: w.value ?? null, hlc: w.hlc, actor: w.actor, actorName: w.actorName };
    for (const order of permutations(ops)) {
      for (const s of [
        applyEach(emptyReplica('me'), order),
        apply(emptyReplica('me'), order, NOW),
        apply(apply(emptyReplica('me'), [...order, ...order], NOW), order, NOW),
      ]) {
        expect(s.docs.annotations['k']).toEqual(expected);
        expect(list(s, 'annotations').map((r) => r._key)).toEqual(live ? ['k'] : []);
        // losing ops are logged too
        expect(s.log.map((o) => o.id).sort()).toEqual(ops.map((o) => o.id).sort());
      }
    }
  });

  it('of two different ops with one stamp, the first applied stays', () => {
    const a = op({ value: 'first' });
    const b = op({ value: 'second' });
    expect(apply(emptyReplica('me'), [a, b], NOW).docs.annotations['k']?.value).toBe('first');
    expect(apply(emptyReplica('me'), [b, a], NOW).docs.annotations['k']?.value).toBe('second');
  });

  it('keeps the greatest stamp of every node in seen', () => {
    const s = applyEach(emptyReplica('me'), [
      op({ hlc: { ms: 3, node: 'a' } }),
      op({ hlc: { ms: 1, node: 'a' }, key: 'other' }),
      op({ hlc: { ms: 2, node: 'b' } }),
    ]);
    expect(s.seen).toEqual({ a: { ms: 3, c: 0, node: 'a' }, b: { ms: 2, c: 0, node: 'b' } });
  });

  it('treats keys and node ids like "__proto__" and "constructor" as plain names', () => {
    const s = apply(
      emptyReplica('me'),
      [
        op({ key: '__proto__', value: { t: 'p' }, hlc: { node: '__proto__' } }),
        op({ key: 'constructor', value: { t: 'c' }, hlc: { ms: 101, node: 'constructor' } }),
        op({ key: 'toString', value: null, hlc: { ms: 102 } }),
      ],
      NOW,
    );
    expect(Object.getPrototypeOf(s.docs.annotations)).toBe(Object.prototype);
    expect(Object.getPrototypeOf(s.seen)).toBe(Object.prototype);
    expect(Object.keys(s.docs.annotations)).toEqual(['__proto__', 'constructor', 'toString']);
    expect(Object.keys(s.seen)).toEqual(['__proto__', 'constructor', 'n1']);
    expect(list(s, 'annotations').map((r) => [r._key, r['t']])).toEqual([
      ['__proto__', 'p'],
      ['constructor', 'c'],
    ]);
    // a stored state goes through JSON and must come back the same
    const reloaded = JSON.parse(JSON.stringify(s)) as ReplicaState;
    expect(list(reloaded, 'annotations')).toEqual(list(s, 'annotations'));
    expect(opsSince(s, reloaded.seen, 'room')).toEqual([]);
  });
});

describe('validation limits', () => {
  const stringOfJsonLength = (n: number, unit = 'x') => unit.repeat((n - 2) / unit.length);
  const cases: [string, unknown, boolean][] = [
    ['a plain op', op({}), true],
    ['id of 64 characters', op({ id: 'i'.repeat(64) }), true],
    ['id of 65 characters', op({ id: 'i'.repeat(65) }), false],
    ['key of 200 characters', op({ key: 'k'.repeat(200) }), true],
    ['key of 201 characters', op({ key: 'k'.repeat(201) }), false],
    ['a collection not among the six', { ...op({}), coll: 'notes' }, false],
    ['value of exactly MAX_VALUE_BYTES characters of JSON', op({ value: stringOfJsonLength(MAX_VALUE_BYTES) }), true],
    ['value of one character more', op({ value: stringOfJsonLength(MAX_VALUE_BYTES + 1) }), false],
    // 262,142 "é" are 524,284 bytes of UTF-8 but 262,144 UTF-16 units with the quotes
    ['non-ASCII value measured in UTF-16 units', op({ value: stringOfJsonLength(MAX_VALUE_BYTES, 'é') }), true],
    ['non-ASCII value one unit over', op({ value: stringOfJsonLength(MAX_VALUE_BYTES, 'é') + 'é' }), false],
    ['astral value: two units per character', op({ value: '\u{1f600}'.repeat(131_071) }), true],
    ['astral value one character over', op({ value: '\u{1f600}'.repeat(131_072) }), false],
    ['absent value counts as "null"', (({ value: _v, ...rest }) => rest)(op({})), true],
    ['empty id and key', op({ id: '', key: '' }), true],
    ['null', null, false],
    ['a string', 'op', false],
    ['id not text', { ...op({}), id: 7 }, false],
    ['room missing', (({ room: _r, ...rest }) => rest)(op({})), false],
    ['actor not text', { ...op({}), actor: null }, false],
    ['actorName missing', (({ actorName: _a, ...rest }) => rest)(op({})), false],
    ['hlc missing', (({ hlc: _h, ...rest }) => rest)(op({})), false],
    ['hlc null', { ...op({}), hlc: null }, false],
    ['ms as text', { ...op({}), hlc: { ms: '5', c: 0, node: 'n' } }, false],
    ['node not text', { ...op({}), hlc: { ms: 5, c: 0, node: 5 } }, false],
    // JSON.parse turns 1e999 into Infinity, which would stick in every clock and save as null
    ['counter of 1e999', { ...op({}), hlc: JSON.parse('{"ms":1,"c":1e999,"node":"n"}') }, false],
    ['ms of -1e999', { ...op({}), hlc: JSON.parse('{"ms":-1e999,"c":0,"node":"n"}') }, false],
    ['a value that is not JSON', op({ value: { big: 1n } }), false],
  ];

  it.each(cases)('%s → %s', (_name, candidate, valid) => {
    expect(isValidOp(candidate)).toBe(valid);
    const s = apply(emptyReplica('me'), [candidate, op({ key: 'after' })], NOW);
    // an invalid op is skipped silently and the rest of its batch still applies
    expect(s.log.length).toBe(valid ? 2 : 1);
    expect(s.docs.annotations['after']).toBeDefined();
  });

  it('keeps only the fields of an op, in their order', () => {
    const sent = { extra: 'x'.repeat(1000), ...op({ hlc: { ms: 5, c: 1, node: 'n' } }) };
    const stored = apply(emptyReplica('me'), [{ ...sent, hlc: { node: 'n', junk: 1, c: 1, ms: 5 } }], NOW).log[0]!;
    expect(JSON.stringify(stored)).toBe(
      `{"id":"${sent.id}","hlc":{"ms":5,"c":1,"node":"n"},"room":"room","coll":"annotations","key":"k","value":{"text":"x"},"actor":"u1","actorName":"Ann"}`,
    );
  });
});

describe('future window', () => {
  it.each<[string, number, boolean]>([
    ['exactly 300,000 ms ahead is applied', NOW + 300_000, true],
    ['300,001 ms ahead is skipped', NOW + 300_001, false],
  ])('%s', (_name, ms, applied) => {
    const ahead = op({ hlc: { ms } });
    const s = apply(emptyReplica('me'), [ahead], NOW);
    expect(s.log.length).toBe(applied ? 1 : 0);
    expect(s.clock.ms).toBe(applied ? ms : 0);
    expect(Object.keys(s.seen)).toEqual(applied ? ['n1'] : []);
  });

  it('does not remember a skipped op: offered again 1 ms later it is applied', () => {
    const ahead = op({ hlc: { ms: NOW + 300_001 } });
    const skipped = apply(emptyReplica('me'), [ahead], NOW);
    const later = apply(skipped, [ahead], NOW + 1);
    expect(later.log).toEqual([ahead]);
    expect(later.docs.annotations['k']?.hlc).toEqual(ahead.hlc);
  });
});

describe('clocks of local and remote ops', () => {
  it('a local op stands the clock one count past its stamp', () => {
    const { state, op: made } = localOp(
      emptyReplica('me'),
      { room: 'r', coll: 'comments', key: 'c1', value: { body: 'hi' }, actor: 'u', actorName: 'U' },
      500,
      () => 'id-1',
    );
    expect(made).toEqual({
      id: 'id-1',
      hlc: { ms: 500, c: 0, node: 'me' },
      room: 'r',
      coll: 'comments',
      key: 'c1',
      value: { body: 'hi' },
      actor: 'u',
      actorName: 'U',
    });
    expect(Object.keys(made)).toEqual(['id', 'hlc', 'room', 'coll', 'key', 'value', 'actor', 'actorName']);
    expect(state.clock).toEqual({ ms: 500, c: 1, node: 'me' });
    expect(state.seen).toEqual({ me: made.hlc });
    expect(list(state, 'comments', 'r')).toEqual([{ body: 'hi', _key: 'c1', _by: 'U', _at: 500 }]);
  });

  it('a local op that breaks a limit leaves its document as it was', () => {
    const input = { room: 'r', coll: 'comments' as const, key: 'c1', actor: 'u', actorName: 'U' };
    const first = localOp(emptyReplica('me'), { ...input, value: 'ok' }, 500, () => 'id-1').state;
    const { state } = localOp(first, { ...input, value: 'x'.repeat(MAX_VALUE_BYTES) }, 600, () => 'id-2');
    expect(state.docs.comments['c1']?.value).toBe('ok');
    expect(state.log.map((o) => o.id)).toEqual(['id-1']);
  });

  it('a receiver behind an accepted remote stamp moves its clock forward', () => {
    const remote = op({ hlc: { ms: 5_000, c: 7, node: 'peer' } });
    const s = apply(emptyReplica('me'), [remote], 1_000);
    expect(s.clock).toEqual({ ms: 5_000, c: 8, node: 'me' });
    const next = localOp(s, { room: 'room', coll: 'annotations', key: 'k', value: 'mine', actor: 'a', actorName: 'A' }, 1_200, () => 'x');
    expect(next.op.hlc).toEqual({ ms: 5_000, c: 9, node: 'me' });
    // so the local change made after seeing the remote one wins on every replica
    expect(next.state.docs.annotations['k']?.value).toBe('mine');
  });
});

describe('compaction', () => {
  // 1,000 documents: every key written twice, the second write of every tenth key a delete
  function history(): Op[] {
    const ops: Op[] = [];
    for (let round = 0; round < 2; round++)
      for (let i = 0; i < 1_000; i++)
        ops.push(op({ key: `k${i}`, hlc: { ms: 1 + round, c: i }, value: round === 1 && i % 10 === 0 ? null : { i, round } }));
    return ops;
  }

  it('keeps a log of 1,999 ops whole and cuts it to the winning ops at 2,000', () => {
    const ops = history();
    const last = ops.pop()!;
    const s1999 = apply(emptyReplica('me'), ops, NOW);
    expect(s1999.log.length).toBe(1_999);

    const s2000 = apply(s1999, [last], NOW);
    expect(s2000.log.length).toBe(1_000);
    for (const kept of s2000.log) expect(kept.hlc.ms).toBe(2);
    // tombstones stay, so a delete keeps winning on replicas that catch up later
    const tombstones = s2000.log.filter((o) => o.value === null);
    expect(tombstones.length).toBe(100);
    const late = apply(emptyReplica('late'), [ops[0]!, ...opsSince(s2000, {}, 'room')], NOW);
    expect(late.docs).toEqual(s2000.docs);
    expect(list(late, 'annotations').length).toBe(900);

    // a dropped op comes back as new, is logged, and changes no document
    const again = apply(s2000, [ops[1]!], NOW);
    expect(again.log.length).toBe(1_001);
    expect(again.docs).toEqual(s2000.docs);
  });

  it('with 2,000 or more documents keeps one op per document', () => {
    const distinct = Array.from({ length: 2_000 }, (_, i) => op({ key: `d${i}`, hlc: { ms: 1, c: i } }));
    let s = apply(emptyReplica('me'), distinct, NOW);
    expect(s.log.length).toBe(2_000);
    s = apply(s, [op({ key: 'd0', hlc: { ms: 2 } })], NOW);
    expect(s.log.length).toBe(2_000);
    expect(s.log.filter((o) => o.key === 'd0').map((o) => o.hlc.ms)).toEqual([2]);
    s = apply(s, [op({ key: 'new', hlc: { ms: 3 } })], NOW);
    expect(s.log.length).toBe(2_001);
  });
});

describe('opsSince', () => {
  const ops = [
    op({ hlc: { ms: 1, node: 'a' }, key: 'a1' }),
    op({ hlc: { ms: 1, node: 'b' }, key: 'b1' }),
    op({ hlc: { ms: 2, node: 'a' }, key: 'a2', room: 'other' }),
    op({ hlc: { ms: 3, node: 'a' }, key: 'a3' }),
  ];
  const s = applyEach(emptyReplica('me'), ops);
  const ids = (found: Op[]) => found.map((o) => o.key);

  it.each<[string, unknown, string[]]>([
    ['an empty vector gets every op of the room, in log order', {}, ['a1', 'b1', 'a3']],
    ['its own seen gets nothing', s.seen, []],
    ['a vector behind on one node', { a: { ms: 1, c: 0, node: 'a' }, b: { ms: 1, c: 0, node: 'b' } }, ['a3']],
    ['a node missing from the vector', { a: { ms: 9, c: 0, node: 'a' } }, ['b1']],
    ['entries that are not stamps count as missing', { a: null, b: 5 }, ['a1', 'b1', 'a3']],
    ['a vector that is not an object counts as empty', null, ['a1', 'b1', 'a3']],
  ])('%s', (_name, vector, expected) => {
    expect(ids(opsSince(s, vector as never, 'room'))).toEqual(expected);
  });

  it('filters by room', () => {
    expect(ids(opsSince(s, {}, 'other'))).toEqual(['a2']);
    expect(opsSince(s, {}, 'nowhere')).toEqual([]);
  });
});

describe('list', () => {
  it('is empty for a collection with no live documents', () => {
    const s = apply(emptyReplica('me'), [op({ value: null })], NOW);
    expect(list(s, 'annotations')).toEqual([]);
    expect(list(s, 'comments')).toEqual([]);
  });

  it('orders by time of the last write, ties by key in code units', () => {
    const s = apply(
      emptyReplica('me'),
      [
        op({ key: 'b', hlc: { ms: 5 } }),
        op({ key: 'ä', hlc: { ms: 5, c: 1 } }),
        op({ key: 'a', hlc: { ms: 5, c: 2 } }),
        op({ key: 'B', hlc: { ms: 5, c: 3 } }),
        op({ key: 'early', hlc: { ms: 4 } }),
        op({ key: 'late', hlc: { ms: 1 } }),
        op({ key: 'late', hlc: { ms: 9 } }),
      ],
      NOW,
    );
    expect(list(s, 'annotations').map((r) => [r._key, r._at])).toEqual([
      ['early', 4],
      ['B', 5],
      ['a', 5],
      ['b', 5],
      ['ä', 5],
      ['late', 9],
    ]);
  });

  it('adds _key, _by and _at over value fields of the same names', () => {
    const s = apply(
      emptyReplica('me'),
      [op({ key: 'k', actorName: 'Bea', hlc: { ms: 7 }, value: { _key: 'fake', _by: 'fake', _at: 0, text: 't' } })],
      NOW,
    );
    expect(list(s, 'annotations')).toEqual([{ _key: 'k', _by: 'Bea', _at: 7, text: 't' }]);
  });

  it('lists with a room only keys written in that room', () => {
    const s = apply(
      emptyReplica('me'),
      [op({ key: 'here', room: 'r1' }), op({ key: 'there', room: 'r2' }), op({ key: 'other-coll', room: 'r1', coll: 'views' })],
      NOW,
    );
    expect(list(s, 'annotations', 'r1').map((r) => r._key)).toEqual(['here']);
    expect(list(s, 'annotations', 'r2').map((r) => r._key)).toEqual(['there']);
    expect(list(s, 'annotations').map((r) => r._key)).toEqual(['here', 'there']);
    expect(list(s, 'views', 'r1').map((r) => r._key)).toEqual(['other-coll']);
  });
});

describe('parseWire', () => {
  it.each<[string, string]>([
    ['not JSON', '{"type":'],
    ['a JSON array', '[{"type":"ops"}]'],
    ['JSON null', 'null'],
    ['a JSON string', '"hello"'],
    ['an empty object', '{}'],
    ['a numeric type', '{"type":1,"room":"r"}'],
    ['"ops" whose ops is an object', '{"type":"ops","room":"r","ops":{"0":{}}}'],
    ['"ops" without ops', '{"type":"ops","room":"r"}'],
  ])('gives nothing for %s', (_name, text) => {
    expect(parseWire(text)).toBeUndefined();
  });

  it.each<[string, object]>([
    ['a knock, which the receiver ignores', { type: 'knock' }],
    ['ops with an array', { type: 'ops', room: 'r', ops: [{ junk: true }] }],
    ['a hello, fields untested', { type: 'hello', code: '', room: 'r', node: 'n', user: 'U', seen: {} }],
    ['an error', { type: 'error', error: 'bad room code' }],
    ['a need whose fields are of any type', { type: 'need', room: 5, node: [], seen: 'all', extra: { x: 1 } }],
  ])('returns %s unchanged', (_name, message) => {
    expect(parseWire(JSON.stringify(message))).toStrictEqual(message);
  });
});

describe('purity', () => {
  function sample(): ReplicaState {
    return applyEach(emptyReplica('me'), [
      op({ key: 'a', hlc: { ms: 1 } }),
      op({ key: 'b', coll: 'comments', hlc: { ms: 2 } }),
      op({ key: 'c', coll: 'reports', hlc: { ms: 3 }, value: null }),
    ]);
  }

  it('never changes its input state or batch', () => {
    const input = deepFreeze(sample());
    const snapshot = JSON.stringify(input);
    const batch = deepFreeze([op({ key: 'a', hlc: { ms: 9 } }), op({ key: 'n', coll: 'views', hlc: { ms: 9 } })]);
    const next = apply(input, batch, NOW);
    const local = localOp(input, { room: 'room', coll: 'reports', key: 'c', value: { r: 1 }, actor: 'a', actorName: 'A' }, NOW, () => 'L');
    list(input, 'annotations', 'room');
    opsSince(input, {}, 'room');
    expect(JSON.stringify(input)).toBe(snapshot);
    expect(next.docs.annotations['a']?.hlc.ms).toBe(9);
    expect(local.state.docs.reports['c']?.value).toEqual({ r: 1 });
  });

  it('copies only the document maps a batch touches', () => {
    const input = sample();
    const next = apply(input, [op({ key: 'a', hlc: { ms: 9 } })], NOW);
    expect(next.docs.annotations).not.toBe(input.docs.annotations);
    for (const coll of COLLECTIONS.filter((c): c is Collection => c !== 'annotations'))
      expect(next.docs[coll]).toBe(input.docs[coll]);
    expect(next.log).not.toBe(input.log);
    // a losing op changes no document, so no map is copied
    const losing = apply(input, [op({ key: 'b', coll: 'comments', hlc: { ms: 0 } })], NOW);
    expect(losing.docs.comments).toBe(input.docs.comments);
    expect(losing.log.length).toBe(input.log.length + 1);
  });
});

describe('a replica applied one op at a time', () => {
  // A state that comes from outside (stored, copied) takes the long way through apply; a state
  // that came from apply takes the short one. Both must always agree.
  const roundTrip = (s: ReplicaState): ReplicaState => JSON.parse(JSON.stringify(s)) as ReplicaState;

  function rng(seed: number) {
    let x = seed;
    return () => {
      x = (x * 1103515245 + 12345) & 0x7fffffff;
      return x / 0x7fffffff;
    };
  }

  it.each([
    [1, false],
    [2, true],
  ])('agrees with the same ops applied to stored copies (seed %i, equal stamps: %s)', (seed, ties) => {
    const rand = rng(seed);
    const keys = 2_100; // past the compaction mark even after compacting
    const first = Array.from({ length: keys }, (_, i) =>
      op({ key: `k${i}`, coll: i % 2 ? 'comments' : 'annotations', hlc: { ms: 50, c: 0, node: 'a' } }),
    );
    let live = apply(emptyReplica('me'), first, NOW);
    let stored = roundTrip(live);
    const sent: Op[] = [...first];
    for (let step = 0; step < 300; step++) {
      const pick = rand();
      let next: Op;
      if (pick < 0.1) {
        next = sent[Math.floor(rand() * sent.length)]!; // a repeat
      } else {
        const i = Math.floor(rand() * keys);
        const prev = sent.filter((o) => o.key === `k${i}`).at(-1)!;
        // later, earlier, or the very same stamp as the current winner under a new id
        const hlc =
          pick < 0.2 && ties ? { ...prev.hlc } : pick < 0.35 ? { ms: 40, c: step, node: 'b' } : { ms: 60 + step, c: 0, node: rand() < 0.5 ? 'a' : 'b' };
        next = op({ key: `k${i}`, coll: i % 2 ? 'comments' : 'annotations', hlc, value: rand() < 0.2 ? null : { step } });
      }
      sent.push(next);
      live = apply(live, [next], NOW);
      stored = roundTrip(apply(stored, [next], NOW));
      if (step % 100 === 99) expect(JSON.stringify(live)).toBe(JSON.stringify(stored));
    }
    expect(JSON.stringify(live)).toBe(JSON.stringify(stored));
    expect(list(live, 'comments')).toEqual(list(stored, 'comments'));
  }, 60_000);

  it('gives the same result from a state used twice', () => {
    const base = apply(emptyReplica('me'), Array.from({ length: 2_050 }, (_, i) => op({ key: `k${i}`, hlc: { ms: 10 } })), NOW);
    const a = op({ key: 'k1', hlc: { ms: 20 } });
    const b = op({ key: 'k2', hlc: { ms: 20 } });
    const left = apply(base, [a], NOW);
    const right = apply(base, [b], NOW);
    const both = [apply(left, [b], NOW), apply(right, [a], NOW)];
    const ids = (s: ReplicaState) => s.log.map((o) => o.id).sort();
    expect(both[0]!.docs).toEqual(both[1]!.docs);
    expect(ids(both[0]!)).toEqual(ids(both[1]!));
    expect(right.log.some((o) => o.id === a.id)).toBe(false);
    expect(JSON.stringify(apply(base, [b], NOW))).toBe(JSON.stringify(apply(roundTrip(base), [b], NOW)));
  });

  it('stores and clones as the plain record it reads as', () => {
    const s = apply(emptyReplica('me'), [op({ key: 'k', hlc: { ms: 5 } })], NOW);
    expect(structuredClone(s)).toEqual(roundTrip(s));
    expect(Object.getOwnPropertyDescriptor(structuredClone(s), 'docs')?.get).toBeUndefined();
    expect({ ...s }.docs.annotations['k']?.hlc.ms).toBe(5);
  });
});
