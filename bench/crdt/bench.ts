// Throughput of the page's replicated room state next to Yjs doing the same map sets, and the
// cost of one room-key derivation. Run: bench/crdt/run (or `npm run bench` here).
import { performance } from 'node:perf_hooks';
import * as Y from 'yjs';
import { apply, emptyReplica, list, type Collection, type Op, type ReplicaState } from '../../ui/src/domain/collab/crdt/index.ts';
import { deriveRoomKeys } from '../../ui/src/services/roomCrypto.ts';

const CATCH_UP_OPS = 10_000;
const DOCS = 2_500;
const SINGLE_OPS = 2_000;
const NOW = 1_700_000_000_000;
const COLLS: Collection[] = ['annotations', 'comments'];

interface Change {
  readonly coll: Collection;
  readonly key: string;
  readonly value: Record<string, unknown>;
}

// A small deterministic generator, so every run measures the same work.
function rng(seed: number): () => number {
  let x = seed;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

function changes(count: number, docs: number, seed: number): Change[] {
  const rand = rng(seed);
  return Array.from({ length: count }, (_, i) => {
    const d = Math.floor(rand() * docs);
    return {
      coll: COLLS[d % COLLS.length]!,
      key: `doc-${d}`,
      value: { id: `doc-${d}`, iso3: 'FRA', text: `note ${i} about the port`, lat: rand() * 90, lon: rand() * 180, createdAt: NOW },
    };
  });
}

function toOps(list: readonly Change[], nodes: number, msBase: number): Op[] {
  return list.map((ch, i) => ({
    id: `op-${msBase}-${i}`,
    hlc: { ms: msBase + Math.floor(i / 3), c: i % 3, node: `node-${i % nodes}` },
    room: 'ops room',
    coll: ch.coll,
    key: ch.key,
    value: ch.value,
    actor: `user-${i % nodes}`,
    actorName: `User ${i % nodes}`,
  }));
}

/** The fastest of `runs` timings of `fn` on a fresh `setup()`, in ms, after one warm-up (see `paired`). */
function timeWith<T>(runs: number, setup: () => T, fn: (input: T) => void): number {
  fn(setup());
  const samples: number[] = [];
  for (let r = 0; r < runs; r++) {
    const input = setup();
    const t0 = performance.now();
    fn(input);
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  return samples[0]!;
}
const time = (runs: number, fn: () => void) => timeWith(runs, () => undefined, fn);

/**
 * The fastest of `runs` timings of each of two workloads, taken in turns, so that both see the
 * same load on a shared machine; each timed run gets a fresh `setup()` of its own. The fastest
 * run is the one least disturbed by other processes, which on a busy machine swing a median by
 * a factor of two or more.
 */
function paired<A, B>(runs: number, a: [() => A, (input: A) => void], b: [() => B, (input: B) => void]): [number, number] {
  const samples: [number[], number[]] = [[], []];
  a[1](a[0]());
  b[1](b[0]());
  for (let r = 0; r < runs; r++) {
    const ia = a[0]();
    let t0 = performance.now();
    a[1](ia);
    samples[0].push(performance.now() - t0);
    const ib = b[0]();
    t0 = performance.now();
    b[1](ib);
    samples[1].push(performance.now() - t0);
  }
  return [Math.min(...samples[0]), Math.min(...samples[1])];
}

const perSecond = (ops: number, ms: number) => (ops / ms) * 1000;
const fmt = (n: number) => Math.round(n).toLocaleString('en-US');
const rows: [string, number][] = [];
const report = (name: string, opsPerSecond: number) => {
  rows.push([name, opsPerSecond]);
  console.log(`${name.padEnd(58)} ${fmt(opsPerSecond).padStart(12)} ops/s`);
};

// --- catch-up: one batch of 10,000 ops into an empty replica --------------------------------
const catchUp = changes(CATCH_UP_OPS, DOCS, 1);
const catchUpOps = toOps(catchUp, 4, NOW - 60_000);
let caught: ReplicaState | undefined;
// Yjs: the same 10,000 sets made on a source doc, then its update applied to an empty doc
const source = new Y.Doc();
const yLocal = time(15, () => {
  const doc = new Y.Doc();
  for (const ch of catchUp) doc.transact(() => doc.getMap(ch.coll).set(ch.key, ch.value));
});
for (const ch of catchUp) source.transact(() => source.getMap(ch.coll).set(ch.key, ch.value));
const fullUpdate = Y.encodeStateAsUpdate(source);
const incremental: Uint8Array[] = [];
{
  const doc = new Y.Doc();
  doc.on('update', (u: Uint8Array) => incremental.push(u));
  for (const ch of catchUp) doc.transact(() => doc.getMap(ch.coll).set(ch.key, ch.value));
}
const [ourCatchUp, yCatchUp] = paired(
  31,
  [() => undefined, () => void (caught = apply(emptyReplica('me'), catchUpOps, NOW))],
  [() => undefined, () => Y.applyUpdate(new Y.Doc(), fullUpdate)],
);
if (list(caught!, 'annotations').length + list(caught!, 'comments').length === 0) throw new Error('nothing applied');
report('crdt: apply of a 10,000-op batch into an empty replica', perSecond(CATCH_UP_OPS, ourCatchUp));
const yIncremental = time(15, () => {
  const doc = new Y.Doc();
  doc.transact(() => {
    for (const u of incremental) Y.applyUpdate(doc, u);
  });
});
report('yjs: 10,000 Y.Map sets on a Y.Doc, one transaction each', perSecond(CATCH_UP_OPS, yLocal));
report('yjs: applyUpdate of the 10,000-set state into an empty doc', perSecond(CATCH_UP_OPS, yCatchUp));
report('yjs: the 10,000 single-set updates applied to an empty doc', perSecond(CATCH_UP_OPS, yIncremental));

// --- single ops into a replica that holds 2,500 documents -----------------------------------
// every document written once, then 2,000 later writes over random ones of them
const everyDoc = changes(DOCS, DOCS, 2).map((ch, i) => ({ ...ch, key: `doc-${i}`, coll: COLLS[i % 2]! }));
const base = apply(emptyReplica('me'), toOps(everyDoc, 4, NOW - 120_000), NOW);
const singles = toOps(changes(SINGLE_OPS, DOCS, 3), 4, NOW - 30_000);
const bigDoc = new Y.Doc();
for (let i = 0; i < DOCS; i++) bigDoc.getMap(COLLS[i % 2]!).set(`doc-${i}`, { i });
const bigState = Y.encodeStateAsUpdate(bigDoc);
const singleChanges = changes(SINGLE_OPS, DOCS, 3);
const singleUpdates: Uint8Array[] = [];
{
  const doc = new Y.Doc();
  Y.applyUpdate(doc, bigState);
  doc.on('update', (u: Uint8Array) => singleUpdates.push(u));
  for (const ch of singleChanges) doc.transact(() => doc.getMap(ch.coll).set(ch.key, ch.value));
}
const loaded = () => {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, bigState);
  return doc;
};
const ySingleSet = timeWith(5, loaded, (doc) => {
  for (const ch of singleChanges) doc.transact(() => doc.getMap(ch.coll).set(ch.key, ch.value));
});
const [ourSingle, ySingleApply] = paired(
  9,
  [() => base, (start) => {
    let s = start;
    for (const op of singles) s = apply(s, [op], NOW);
  }],
  [loaded, (doc) => {
    for (const u of singleUpdates) Y.applyUpdate(doc, u);
  }],
);
const docCount = Object.keys(base.docs.annotations).length + Object.keys(base.docs.comments).length;
console.log(`  (replica of ${fmt(docCount)} documents, log ${fmt(base.log.length)} ops)`);
report('crdt: single-op apply into a replica of 2,500 documents', perSecond(SINGLE_OPS, ourSingle));
report('yjs: single Y.Map set on a doc of 2,500 entries', perSecond(SINGLE_OPS, ySingleSet));
report('yjs: single-set applyUpdate into a doc of 2,500 entries', perSecond(SINGLE_OPS, ySingleApply));

const get = (name: string) => rows.find(([n]) => n === name)![1];
const ratio = (label: string, ours: string, theirs: string) =>
  console.log(`ratio ${label.padEnd(42)} ${(get(ours) / get(theirs)).toFixed(2)}`);
const CRDT_BATCH = 'crdt: apply of a 10,000-op batch into an empty replica';
const CRDT_SINGLE = 'crdt: single-op apply into a replica of 2,500 documents';
console.log('');
ratio('catch-up  crdt / yjs applyUpdate', CRDT_BATCH, 'yjs: applyUpdate of the 10,000-set state into an empty doc');
ratio('catch-up  crdt / yjs single-set updates', CRDT_BATCH, 'yjs: the 10,000 single-set updates applied to an empty doc');
ratio('single op crdt / yjs applyUpdate', CRDT_SINGLE, 'yjs: single-set applyUpdate into a doc of 2,500 entries');
ratio('single op crdt / yjs Y.Map set', CRDT_SINGLE, 'yjs: single Y.Map set on a doc of 2,500 entries');

// --- one room-key derivation at the default 600,000 rounds ----------------------------------
const derivations: number[] = [];
for (let r = 0; r < 3; r++) {
  const t0 = performance.now();
  await deriveRoomKeys('Ops Room', 'ABCD-EFGH-JKMN-PQRS-TVWX');
  derivations.push(performance.now() - t0);
}
console.log('');
console.log(`deriveRoomKeys, 600,000 rounds: ${derivations.map((ms) => ms.toFixed(0)).join(' / ')} ms (3 runs)`);
