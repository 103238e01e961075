// Taking ops into a replica: a peer's batch or one local change. Applying the same ops in any
// order and any number of times gives the same documents; a log past the compaction mark keeps
// only the ops that hold their document.

import { compareHlc, liesAhead, MAX_COUNTER, tick } from './hlc';
import { historyOf, isOp, Layer, layersFor, makeState, takeIds, type Held, type Layers } from './layers';
import { COLLECTION_SET, type Collection, type Hlc, type Op, type OpInput, type ReplicaState, type VersionVector } from './model';
import { define, isObject, ownEntry } from './records';
import { cleanOp, isValidOp } from './validOp';

/** Below this many ops the log is kept whole; from here on it is cut to the winning ops. */
const COMPACT_AT = 2_000;

/** One apply under way: the state it starts from and what the batch has done to it so far. */
interface Pass {
  readonly state: ReplicaState;
  readonly base: Layers;
  /** The known op ids, taken from the state and handed on to the next one. */
  readonly known: Set<string>;
  /** The ops of the batch that now hold their document, by collection and key. */
  readonly changes: Map<Collection, Map<string, Held>>;
  /** The batch's new ops, as they came: copied to their clean form only if they stay in the log. */
  readonly added: Op[];
  /** Two ops of the state's history or of the batch share a stamp. */
  hadTie: boolean;
}

const sameStamp = (held: Held | undefined, hlc: Hlc) => held !== undefined && compareHlc(held.hlc, hlc) === 0;

function holder(pass: Pass, coll: Collection, key: string): Held | undefined {
  return pass.changes.get(coll)?.get(key) ?? pass.base[coll].get(key);
}

/**
 * The ops of another copy's log that would win their document in `state`. An op that the state
 * displaced long ago may have left its log, and taking it in again would change nothing but the
 * clock. Only the stamps are read, so that this does not validate every value again; `apply`
 * validates the few that are left.
 */
export function newerOps(state: ReplicaState, log: readonly unknown[]): unknown[] {
  const layers = layersFor(state);
  return log.filter((op) => {
    if (!isObject(op) || !isObject(op['hlc']) || Array.isArray(op['hlc'])) return false;
    const { coll, key } = op;
    if (typeof coll !== 'string' || typeof key !== 'string' || !COLLECTION_SET.has(coll)) return false;
    const held = layers[coll as Collection].get(key);
    return held === undefined || compareHlc(op['hlc'] as unknown as Hlc, held.hlc) > 0;
  });
}

export function apply(state: ReplicaState, batch: readonly unknown[], now: number): ReplicaState {
  return applyFrom(state, state.clock, batch, now);
}

export function localOp(
  state: ReplicaState,
  input: OpInput,
  now: number,
  newId: () => string,
): { state: ReplicaState; op: Op } {
  const hlc = tick(state.clock, now);
  const op: Op = {
    id: newId(),
    hlc,
    room: input.room,
    coll: input.coll,
    key: input.key,
    value: input.value,
    actor: input.actor,
    actorName: input.actorName,
  };
  return { state: applyFrom(state, hlc, [op], now), op };
}

function applyFrom(state: ReplicaState, startClock: Hlc, batch: readonly unknown[], now: number): ReplicaState {
  const base = layersFor(state);
  const pass: Pass = { state, base, known: takeIds(state), changes: new Map(), added: [], hadTie: historyOf(state).tied };
  const { clock, latest } = readBatch(pass, startClock, batch, now);
  const seen = latest === undefined ? state.seen : seenWith(state.seen, latest);

  const compacting = state.log.length + pass.added.length >= COMPACT_AT;
  const { keptNew, droppedNew } = keepNew(pass, compacting);

  let layers: Layers = base;
  if (pass.changes.size > 0) {
    const next = { ...base };
    for (const [coll, changed] of pass.changes) next[coll] = Layer.over(base[coll], changed);
    layers = next;
  }

  let log: readonly Op[];
  if (!compacting) log = keptNew.length === 0 ? state.log : state.log.concat(keptNew);
  else if (historyOf(state).compacted && !pass.hadTie) log = compactWinners(pass, keptNew, droppedNew);
  else log = compactAll(pass, layers, keptNew, droppedNew);

  return makeState(state.node, clock, layers, seen, log, pass.known, { compacted: compacting, tied: pass.hadTie });
}

/**
 * Reads the batch into the pass: its valid new ops, the documents they win, and where they move
 * the clock and the newest stamp heard from each replica.
 */
function readBatch(pass: Pass, startClock: Hlc, batch: readonly unknown[], now: number) {
  const { state, known, changes, added } = pass;
  // The clock is carried in two numbers and made a stamp once at the end: the same steps as
  // `receive`, without a record per op.
  let clockMs = startClock.ms;
  let clockC = startClock.c;
  let moved = false;
  let latest: Map<string, Hlc> | undefined;

  for (const raw of batch) {
    if (!isValidOp(raw)) continue;
    const hlc = raw.hlc;
    // Not remembered as known: the same op is welcome once the sender's clock is within reach.
    if (liesAhead(hlc, now)) continue;
    // One lookup for "known?" and "remember it": the set grows exactly when the id is new.
    const size = known.size;
    known.add(raw.id);
    if (known.size === size) continue;

    const ms = Math.max(clockMs, hlc.ms, now);
    if (ms === clockMs && ms === hlc.ms) clockC = Math.max(clockC, hlc.c) + 1;
    else if (ms === clockMs) clockC += 1;
    else if (ms === hlc.ms) clockC = hlc.c + 1;
    else clockC = 0;
    clockMs = ms;
    if (clockC > MAX_COUNTER) {
      clockMs += 1;
      clockC = 0;
    }
    moved = true;

    const last = latest?.get(hlc.node) ?? ownEntry(state.seen, hlc.node);
    if (last === undefined || compareHlc(hlc, last) > 0) (latest ??= new Map()).set(hlc.node, hlc);

    const held = holder(pass, raw.coll, raw.key);
    const order = held === undefined ? 1 : compareHlc(hlc, held.hlc);
    if (order > 0) {
      let changed = changes.get(raw.coll);
      if (changed === undefined) changes.set(raw.coll, (changed = new Map()));
      changed.set(raw.key, raw);
    } else if (order === 0) {
      // The document keeps the op applied first; both stay in the log, as their stamps match.
      pass.hadTie = true;
    }
    added.push(raw);
  }
  const clock: Hlc = moved ? { ms: clockMs, c: clockC, node: startClock.node } : startClock;
  return { clock, latest };
}

function seenWith(seen: VersionVector, latest: Map<string, Hlc>): VersionVector {
  const next: Record<string, Hlc> = { ...seen };
  for (const [node, hlc] of latest) define(next, node, { ms: hlc.ms, c: hlc.c, node: hlc.node });
  return next;
}

/**
 * Which ops of the batch stay in the log: all of them below the compaction mark, else those that
 * hold their document (or share its stamp). Those that stay are cleaned, in the documents too.
 */
function keepNew(pass: Pass, compacting: boolean): { keptNew: Op[]; droppedNew: Op[] } {
  const { changes, hadTie } = pass;
  const keptNew: Op[] = [];
  const droppedNew: Op[] = [];
  for (const raw of pass.added) {
    const stays =
      !compacting || (hadTie ? sameStamp(holder(pass, raw.coll, raw.key), raw.hlc) : changes.get(raw.coll)?.get(raw.key) === raw);
    if (!stays) {
      droppedNew.push(raw);
      continue;
    }
    const op = cleanOp(raw);
    const changed = changes.get(raw.coll);
    if (changed?.get(raw.key) === raw) changed.set(raw.key, op);
    keptNew.push(op);
  }
  return { keptNew, droppedNew };
}

/**
 * The log held one winning op per document: what leaves it now are the winners this batch
 * displaced, and the ops of the batch that do not win never entered it.
 */
function compactWinners(pass: Pass, keptNew: Op[], droppedNew: Op[]): Op[] {
  const { base, known } = pass;
  const displaced: Op[] = [];
  for (const [coll, changed] of pass.changes) {
    for (const key of changed.keys()) {
      const before = base[coll].get(key);
      if (before !== undefined && isOp(before)) displaced.push(before);
    }
  }
  let log: Op[];
  const copy = pass.state.log.slice();
  if (displaced.length > 8) {
    const gone = new Set(displaced);
    log = copy.filter((op) => !gone.has(op)).concat(keptNew);
  } else {
    for (const op of displaced) {
      const at = copy.indexOf(op);
      if (at >= 0) copy.splice(at, 1);
    }
    for (const op of keptNew) copy.push(op);
    log = copy;
  }
  for (const op of displaced) known.delete(op.id);
  for (const op of droppedNew) known.delete(op.id);
  return log;
}

/** The long way: every logged op is checked against its document's holder in the new layers. */
function compactAll(pass: Pass, layers: Layers, keptNew: Op[], droppedNew: Op[]): Op[] {
  const { known } = pass;
  const kept: Op[] = [];
  const droppedOld: Op[] = [];
  for (const op of pass.state.log) {
    const held = layers[op.coll].get(op.key);
    if (!sameStamp(held, op.hlc)) droppedOld.push(op);
    else {
      kept.push(op);
      // A second op with the winner's stamp stays too; only the long way keeps track of it.
      if (held !== op) pass.hadTie = true;
    }
  }
  for (const op of keptNew) kept.push(op);
  if (droppedOld.length + droppedNew.length > kept.length) {
    known.clear();
    for (const op of kept) known.add(op.id);
  } else {
    for (const op of droppedOld) known.delete(op.id);
    for (const op of droppedNew) known.delete(op.id);
  }
  return kept;
}
