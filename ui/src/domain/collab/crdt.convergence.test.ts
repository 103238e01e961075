// Seeded, randomised convergence: replicas edit a few keys with wandering wall clocks while ops
// are delivered late, out of order, twice or not at all; once everything has arrived every
// replica must hold the same documents. fast-check prints the seed and path of a failing run;
// replay it with fc.assert(..., { seed, path }) and keep it here as a named case. The generous
// time limits are for slow, busy machines; a run takes about a second.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  COLLECTIONS,
  apply,
  emptyReplica,
  list,
  localOp,
  opsSince,
  type Collection,
  type Op,
  type ReplicaState,
} from './crdt';

const ROOMS = ['r1', 'r2'] as const;
const COLLS: readonly Collection[] = ['annotations', 'comments', 'views'];
const KEYS = ['a', 'b', 'c', 'd'];
/** Wall clocks far enough apart that some ops lie beyond the receivers' future window. */
const LATEST = 1_000_000;

const arbNow = fc.oneof(fc.integer({ min: 0, max: 40 }), fc.integer({ min: 0, max: LATEST }));
const arbValue = fc.oneof(
  fc.constant(null),
  fc.record({ n: fc.integer({ min: 0, max: 9 }) }),
  fc.record({ text: fc.string({ maxLength: 3 }), _at: fc.integer() }),
);

interface LocalStep {
  readonly kind: 'local';
  readonly replica: number;
  readonly room: string;
  readonly coll: Collection;
  readonly key: string;
  readonly value: unknown;
  readonly now: number;
}
interface DeliverStep {
  readonly kind: 'deliver';
  readonly replica: number;
  /** indices into the ops sent so far (taken modulo), in delivery order; repeats are duplicates */
  readonly picks: readonly number[];
  readonly oneByOne: boolean;
  readonly now: number;
}
type Step = LocalStep | DeliverStep;

const arbStep = (replicas: number): fc.Arbitrary<Step> =>
  fc.oneof(
    fc.record({
      kind: fc.constant('local' as const),
      replica: fc.nat({ max: replicas - 1 }),
      room: fc.constantFrom(...ROOMS),
      coll: fc.constantFrom(...COLLS),
      key: fc.constantFrom(...KEYS),
      value: arbValue,
      now: arbNow,
    }),
    fc.record({
      kind: fc.constant('deliver' as const),
      replica: fc.nat({ max: replicas - 1 }),
      picks: fc.array(fc.nat(), { maxLength: 8 }),
      oneByOne: fc.boolean(),
      now: arbNow,
    }),
  );

const arbScenario = fc.integer({ min: 3, max: 5 }).chain((replicas) =>
  fc.record({
    replicas: fc.constant(replicas),
    steps: fc.array(arbStep(replicas), { maxLength: 60 }),
    finalOrder: fc.integer(),
  }),
);
type Scenario = { replicas: number; steps: Step[]; finalOrder: number };

/** A small deterministic shuffle, so the final delivery order is part of the scenario. */
function shuffled<T>(items: readonly T[], seed: number): T[] {
  const out = items.slice();
  let x = seed | 0 || 1;
  for (let i = out.length - 1; i > 0; i--) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    const j = (x >>> 0) % (i + 1);
    [out[i], out[j]] = [out[j]!, out[i]!];
  }
  return out;
}

function run({ replicas, steps, finalOrder }: Scenario): ReplicaState[] {
  const states = Array.from({ length: replicas }, (_, i) => emptyReplica(`node-${i}`));
  const sent: Op[] = [];
  let ids = 0;
  for (const step of steps) {
    const s = states[step.replica]!;
    if (step.kind === 'local') {
      const made = localOp(s, { ...step, actor: `u${step.replica}`, actorName: `User ${step.replica}` }, step.now, () => `id-${ids++}`);
      states[step.replica] = made.state;
      sent.push(made.op);
    } else if (sent.length > 0) {
      const batch = step.picks.map((p) => sent[p % sent.length]!);
      states[step.replica] = step.oneByOne ? batch.reduce((acc, o) => apply(acc, [o], step.now), s) : apply(s, batch, step.now);
    }
  }
  // whatever was dropped or skipped arrives in the end, in an order of its own on every replica
  return states.map((s, i) => apply(s, shuffled(sent, finalOrder + i), LATEST));
}

function expectConverged(states: readonly ReplicaState[]): void {
  const [first, ...rest] = states;
  for (const other of rest) {
    expect(other.docs).toEqual(first!.docs);
    expect(other.seen).toEqual(first!.seen);
    for (const coll of COLLECTIONS) {
      expect(list(other, coll)).toEqual(list(first!, coll));
      for (const room of ROOMS) expect(list(other, coll, room)).toEqual(list(first!, coll, room));
    }
  }
}

describe('convergence', () => {
  it('replicas that received the same ops in any order, with repeats, hold the same documents', { timeout: 30_000 }, () => {
    fc.assert(
      fc.property(arbScenario, (scenario) => {
        expectConverged(run(scenario));
      }),
      { numRuns: 300 },
    );
  });

  it('replicas that only catch up through opsSince converge', { timeout: 30_000 }, () => {
    // one room per replica, as the session keeps it; each sync sends what the receiver's vector lacks
    const arbSync = fc.integer({ min: 3, max: 5 }).chain((n) =>
      fc.record({
        n: fc.constant(n),
        steps: fc.array(
          fc.oneof(
            fc.record({
              kind: fc.constant('local' as const),
              replica: fc.nat({ max: n - 1 }),
              coll: fc.constantFrom(...COLLS),
              key: fc.constantFrom(...KEYS),
              value: arbValue,
              now: arbNow,
            }),
            fc.record({ kind: fc.constant('sync' as const), from: fc.nat({ max: n - 1 }), to: fc.nat({ max: n - 1 }), now: arbNow }),
          ),
          { maxLength: 60 },
        ),
      }),
    );
    fc.assert(
      fc.property(arbSync, ({ n, steps }) => {
        const states = Array.from({ length: n }, (_, i) => emptyReplica(`node-${i}`));
        const sync = (from: number, to: number, now: number) => {
          states[to] = apply(states[to]!, opsSince(states[from]!, states[to]!.seen, 'r1'), now);
        };
        let ids = 0;
        for (const step of steps) {
          if (step.kind === 'local') {
            const input = { room: 'r1', coll: step.coll, key: step.key, value: step.value, actor: 'u', actorName: 'U' };
            states[step.replica] = localOp(states[step.replica]!, input, step.now, () => `id-${ids++}`).state;
          } else {
            sync(step.from, step.to, step.now);
          }
        }
        for (let round = 0; round < 2; round++)
          for (let from = 0; from < n; from++) for (let to = 0; to < n; to++) if (from !== to) sync(from, to, LATEST);
        expectConverged(states);
        for (const s of states) expect(opsSince(states[0]!, s.seen, 'r1')).toEqual([]);
      }),
      { numRuns: 200 },
    );
  });
});

describe('apply as a merge', () => {
  // ops with distinct stamps, as replicas make them; few values for ms, c and node, so ties abound
  const arbOps = fc
    .uniqueArray(
      fc.record({
        ms: fc.integer({ min: 0, max: 4 }),
        c: fc.integer({ min: 0, max: 2 }),
        node: fc.constantFrom('a', 'b', 'c'),
        room: fc.constantFrom(...ROOMS),
        coll: fc.constantFrom(...COLLS),
        key: fc.constantFrom(...KEYS),
        value: arbValue,
      }),
      { selector: (o) => `${o.ms}/${o.c}/${o.node}`, maxLength: 30 },
    )
    .map((raw) =>
      raw.map(
        ({ ms, c, node, ...rest }, i): Op => ({ id: `op-${i}`, hlc: { ms, c, node }, ...rest, actor: node, actorName: node.toUpperCase() }),
      ),
    );
  const arbSplit = fc.tuple(arbOps, fc.nat(), fc.nat(), fc.integer());

  it('is idempotent', { timeout: 30_000 }, () => {
    fc.assert(
      fc.property(arbSplit, ([ops, cut]) => {
        const base = apply(emptyReplica('me'), ops.slice(0, cut % (ops.length + 1)), 10);
        const batch = ops.slice(cut % (ops.length + 1));
        const once = apply(base, batch, 10);
        expect(apply(once, batch, 10)).toEqual(once);
        expect(apply(base, [...batch, ...batch], 10)).toEqual(once);
      }),
    );
  });

  it('gives the same documents whatever the order of batches and of ops within them', { timeout: 30_000 }, () => {
    fc.assert(
      fc.property(arbSplit, ([ops, cut1, cut2, order]) => {
        const i = cut1 % (ops.length + 1);
        const j = i + (cut2 % (ops.length - i + 1));
        const [base, b1, b2] = [ops.slice(0, i), ops.slice(i, j), ops.slice(j)];
        const start = apply(emptyReplica('me'), base, 10);
        const ab = apply(apply(start, b1, 10), b2, 10);
        const ba = apply(apply(start, b2, 10), b1, 10);
        const mixed = apply(start, shuffled([...b1, ...b2], order), 10);
        for (const other of [ba, mixed]) {
          expect(other.docs).toEqual(ab.docs);
          expect(other.seen).toEqual(ab.seen);
          for (const coll of COLLS) expect(list(other, coll, 'r1')).toEqual(list(ab, coll, 'r1'));
        }
      }),
    );
  });
});
