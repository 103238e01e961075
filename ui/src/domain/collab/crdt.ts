// Replicated room state: every shared collection is a map of last-writer-wins registers, each
// change an immutable op stamped with a hybrid logical clock. Applying the same ops in any order
// and any number of times gives the same documents everywhere, so transports only move text.
//
// Everything here is pure: the caller passes the time and the id generator, and every function
// returns new records without touching its inputs.


export const COLLECTIONS = ['annotations', 'comments', 'views', 'models', 'reports', 'watchlist'] as const;

export type Collection = (typeof COLLECTIONS)[number];

/** Longest JSON text of an op's value, in UTF-16 code units. */
export const MAX_VALUE_BYTES = 262_144;

const MAX_ID_LENGTH = 64;
const MAX_KEY_LENGTH = 200;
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
/**
 * Replica ids are this copy's 17 characters ("local" offline); a longer one names no member.
 * It is not cut, since a cut id could stand for another member.
 */
export const MAX_NODE_LENGTH = 64;
/**
 * Names, colours and errors are shown in the panel; a peer's text beyond this is cut, and an op
 * whose author's id or name is longer is refused, as every copy would keep and pass it on.
 */
export const MAX_WIRE_TEXT = 200;
/** Below this many ops the log is kept whole; from here on it is cut to the winning ops. */
const COMPACT_AT = 2_000;

export interface Hlc {
  readonly ms: number;
  readonly c: number;
  readonly node: string;
}

export interface Op {
  readonly id: string;
  readonly hlc: Hlc;
  readonly room: string;
  readonly coll: Collection;
  readonly key: string;
  /** The whole new content of the document; null or absent is a delete. */
  readonly value?: unknown;
  readonly actor: string;
  readonly actorName: string;
}

export interface Doc {
  /** null for a tombstone */
  readonly value: unknown;
  readonly hlc: Hlc;
  readonly actor: string;
  readonly actorName: string;
}

export type DocMap = Readonly<Record<string, Doc>>;

/** Greatest stamp applied from each replica id. */
export type VersionVector = Readonly<Record<string, Hlc>>;

export interface ReplicaState {
  readonly node: string;
  readonly clock: Hlc;
  readonly docs: Readonly<Record<Collection, DocMap>>;
  readonly seen: VersionVector;
  readonly log: readonly Op[];
}

export interface OpInput {
  readonly room: string;
  readonly coll: Collection;
  readonly key: string;
  readonly value: unknown;
  readonly actor: string;
  readonly actorName: string;
}

export interface Row {
  readonly [field: string]: unknown;
  readonly _key: string;
  readonly _by: string;
  readonly _at: number;
}

/**
 * A message as `parseWire` gives it: any JSON object whose `type` is text, as it came. What its
 * fields hold is the receiver's to check (see wire.ts).
 */
export interface WireMessage {
  readonly type: string;
  readonly [field: string]: unknown;
}

// Keys and replica ids are peer-chosen text, so "__proto__" or "constructor" must behave like any
// other name: read only own properties and define rather than assign.
const hasOwn = (map: object, key: string): boolean => Object.prototype.hasOwnProperty.call(map, key);

function ownEntry<T>(map: Readonly<Record<string, T>>, key: string): T | undefined {
  return hasOwn(map, key) ? map[key] : undefined;
}

function define<T>(map: Record<string, T>, key: string, value: T): void {
  // Only "__proto__" has a setter on a plain object's prototype; plain assignment is far cheaper.
  if (key === '__proto__') Object.defineProperty(map, key, { value, writable: true, enumerable: true, configurable: true });
  else map[key] = value;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

function isHlc(v: unknown): v is Hlc {
  return (
    isObject(v) && Number.isFinite(v['ms']) && Number.isFinite(v['c']) && typeof v['node'] === 'string'
  );
}

/**
 * A stamp that a replica can take into its clock and still advance from it: whole numbers, the
 * time not before the epoch and the counter within its limit.
 */
function isSaneHlc(v: unknown): v is Hlc {
  if (!isHlc(v)) return false;
  const { ms, c, node } = v;
  return (
    Number.isSafeInteger(ms) && ms >= 0 && Number.isInteger(c) && c >= 0 && c <= MAX_COUNTER && node.length <= MAX_NODE_LENGTH
  );
}

const COLLECTION_SET: ReadonlySet<string> = new Set(COLLECTIONS);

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

function emptyDocs(): Record<Collection, DocMap> {
  return { annotations: {}, comments: {}, views: {}, models: {}, reports: {}, watchlist: {} };
}

export function emptyReplica(node: string): ReplicaState {
  return { node, clock: { ms: 0, c: 0, node }, docs: emptyDocs(), seen: {}, log: [] };
}

const SCAN_DEPTH = 32;

/**
 * A bound that the length of the value's JSON text cannot exceed, or Infinity where only writing
 * the text can tell (deep nesting, toJSON, class instances, BigInt). Every character of a
 * string takes at most six in JSON (a \u escape), so most values pass without being written out.
 */
function jsonBound(v: unknown, depth: number): number {
  switch (typeof v) {
    case 'string':
      return 2 + 6 * v.length;
    case 'number':
      return 25;
    case 'boolean':
      return 5;
    case 'object': {
      if (v === null) return 4;
      if (depth > SCAN_DEPTH) return Infinity;
      const proto: unknown = Object.getPrototypeOf(v);
      let n = 2;
      if (Array.isArray(v)) {
        if (proto !== Array.prototype) return Infinity;
        for (let i = 0; i < v.length && n <= MAX_VALUE_BYTES; i++) n += jsonBound(v[i], depth + 1) + 1;
        return n;
      }
      if ((proto !== Object.prototype && proto !== null) || 'toJSON' in v) return Infinity;
      const record = v as Record<string, unknown>;
      // for-in walks the object without making a list of its keys; the prototype is a plain one.
      for (const key in record) {
        if (!hasOwn(record, key)) continue;
        n += 4 + 6 * key.length + jsonBound(record[key], depth + 1);
        if (n > MAX_VALUE_BYTES) return n;
      }
      return n;
    }
    case 'bigint':
      return Infinity;
    default:
      return 4; // undefined, functions, symbols: left out, or "null" in an array
  }
}

function valueFits(value: unknown): boolean {
  if (value === undefined) return true; // "null"
  if (typeof value === 'function' || typeof value === 'symbol') return false; // no JSON text at all
  if (jsonBound(value, 0) <= MAX_VALUE_BYTES) return true;
  try {
    const text: unknown = JSON.stringify(value);
    return typeof text === 'string' && text.length <= MAX_VALUE_BYTES;
  } catch {
    return false; // cycles, BigInt: not a JSON value
  }
}

export function isValidOp(v: unknown): v is Op {
  if (!isObject(v)) return false;
  const { id, room, key, actor, actorName, coll, hlc } = v;
  return (
    typeof id === 'string' &&
    id.length <= MAX_ID_LENGTH &&
    typeof room === 'string' &&
    typeof key === 'string' &&
    key.length <= MAX_KEY_LENGTH &&
    typeof actor === 'string' &&
    actor.length <= MAX_WIRE_TEXT &&
    typeof actorName === 'string' &&
    actorName.length <= MAX_WIRE_TEXT &&
    typeof coll === 'string' &&
    COLLECTION_SET.has(coll) &&
    isSaneHlc(hlc) &&
    valueFits(v['value'])
  );
}

// The log keeps exactly the fields of an op, in their wire order, so that nothing a peer tacks
// on (beyond the value's size limit) is stored or passed on to others.
function cleanOp(op: Op): Op {
  const hlc: Hlc = { ms: op.hlc.ms, c: op.hlc.c, node: op.hlc.node };
  const { id, room, coll, key, actor, actorName } = op;
  return op.value === undefined
    ? { id, hlc, room, coll, key, actor, actorName }
    : { id, hlc, room, coll, key, value: op.value, actor, actorName };
}

// ---- the replica's index -------------------------------------------------------------------
//
// A live room applies ops one frame at a time, so copying a collection's document map on every
// apply would cost time in proportion to the room. Instead each state carries, out of sight in a
// WeakMap, its documents as layers: a small map of what one apply changed over the layers of the
// state it came from, flattened once the chain grows long. The plain `docs` record (what is
// stored and what callers read) is built from the layers only when someone reads it, once per
// layer. The set of known op ids moves from a state to the one made from it, so a room applied
// one op at a time never rebuilds it; a state used a second time rebuilds its own.

/**
 * What a layer holds for one document: the winning op itself (so compaction knows which logged
 * op to drop when it loses), or the stored `Doc` where a state came without its op.
 */
type Held = Op | Doc;

const isOp = (held: Held): held is Op => 'id' in held;

function docOf(held: Held): Doc {
  if (!isOp(held)) return held;
  return { value: held.value === undefined ? null : held.value, hlc: held.hlc, actor: held.actor, actorName: held.actorName };
}

const FLATTEN_DEPTH = 32;

class Layer {
  private flat: Map<string, Held> | undefined;
  private plain: DocMap | undefined;

  constructor(
    private readonly own: Map<string, Held>,
    private readonly parent: Layer | null,
    readonly depth: number,
  ) {
    if (parent === null) this.flat = own;
  }

  static over(parent: Layer, changes: Map<string, Held>): Layer {
    if (parent.depth + 1 < FLATTEN_DEPTH) return new Layer(changes, parent, parent.depth + 1);
    const all = new Map(parent.entries());
    for (const [key, held] of changes) all.set(key, held);
    return new Layer(all, null, 0);
  }

  get(key: string): Held | undefined {
    for (let layer: Layer | null = this; layer !== null; layer = layer.parent) {
      const found = layer.own.get(key);
      if (found !== undefined) return found;
    }
    return undefined;
  }

  /** Every document, in the order a plain record would list them. */
  entries(): Map<string, Held> {
    if (this.flat === undefined) {
      const chain: Layer[] = [];
      let root: Layer = this;
      while (root.flat === undefined) {
        chain.push(root);
        root = root.parent!;
      }
      const all = new Map(root.flat);
      for (let i = chain.length - 1; i >= 0; i--) for (const [key, held] of chain[i]!.own) all.set(key, held);
      this.flat = all;
    }
    return this.flat;
  }

  record(): DocMap {
    // fromEntries defines own properties, so a key such as "__proto__" stays a plain name.
    this.plain ??= Object.fromEntries(Array.from(this.entries(), ([key, held]) => [key, docOf(held)]));
    return this.plain;
  }
}

type Layers = Readonly<Record<Collection, Layer>>;

const layersOf = new WeakMap<ReplicaState, Layers>();
const ownedIds = new WeakMap<ReplicaState, Set<string>>();
/** States whose log was just compacted, so it holds winning ops only, one per document. */
const compacted = new WeakSet<ReplicaState>();
/** States in whose history two ops shared a stamp: their compaction always takes the long way. */
const tied = new WeakSet<ReplicaState>();

function layersFor(state: ReplicaState): Layers {
  const known = layersOf.get(state);
  if (known !== undefined) return known;
  // A state that did not come from this module (a stored one, or a copy): index it once.
  const maps = {} as Record<Collection, Map<string, Held>>;
  for (const coll of COLLECTIONS) {
    const docs: DocMap = state.docs[coll] ?? {};
    const map = new Map<string, Held>();
    for (const key of Object.keys(docs)) map.set(key, docs[key] as Doc);
    maps[coll] = map;
  }
  for (const op of state.log) {
    const map = maps[op.coll];
    const held = map?.get(op.key);
    if (held !== undefined && !isOp(held) && compareHlc(held.hlc, op.hlc) === 0) map!.set(op.key, op);
  }
  const layers = {} as Record<Collection, Layer>;
  for (const coll of COLLECTIONS) layers[coll] = new Layer(maps[coll], null, 0);
  layersOf.set(state, layers);
  return layers;
}

function takeIds(state: ReplicaState): Set<string> {
  const owned = ownedIds.get(state);
  if (owned !== undefined) {
    ownedIds.delete(state);
    return owned;
  }
  const ids = new Set<string>();
  for (const op of state.log) ids.add(op.id);
  return ids;
}

function makeState(node: string, clock: Hlc, layers: Layers, seen: VersionVector, log: readonly Op[]): ReplicaState {
  const state = { node, clock } as { node: string; clock: Hlc; docs: ReplicaState['docs']; seen: VersionVector; log: readonly Op[] };
  let docs: Record<Collection, DocMap> | undefined;
  Object.defineProperty(state, 'docs', {
    enumerable: true,
    configurable: false,
    get() {
      if (docs === undefined) {
        const built = {} as Record<Collection, DocMap>;
        for (const coll of COLLECTIONS) built[coll] = layers[coll].record();
        docs = built;
      }
      return docs;
    },
  });
  state.seen = seen;
  state.log = log;
  layersOf.set(state, layers);
  return state;
}

const sameStamp = (held: Held | undefined, hlc: Hlc) => held !== undefined && compareHlc(held.hlc, hlc) === 0;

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

function applyFrom(state: ReplicaState, startClock: Hlc, batch: readonly unknown[], now: number): ReplicaState {
  const base = layersFor(state);
  const known = takeIds(state);
  // The clock is carried in two numbers and made a stamp once at the end: the same steps as
  // `receive`, without a record per op.
  let clockMs = startClock.ms;
  let clockC = startClock.c;
  let moved = false;
  let latest: Map<string, Hlc> | undefined;
  let hadTie = tied.has(state);
  // The ops of the batch are taken as they came while the batch is read, and copied to their
  // clean form only when they stay in the log: a catch-up batch mostly holds ops that lose.
  const added: Op[] = [];
  const changes = new Map<Collection, Map<string, Held>>();
  const current = (coll: Collection, key: string) => changes.get(coll)?.get(key) ?? base[coll].get(key);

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

    const holder = current(raw.coll, raw.key);
    const order = holder === undefined ? 1 : compareHlc(hlc, holder.hlc);
    if (order > 0) {
      let changed = changes.get(raw.coll);
      if (changed === undefined) changes.set(raw.coll, (changed = new Map()));
      changed.set(raw.key, raw);
    } else if (order === 0) {
      // The document keeps the op applied first; both stay in the log, as their stamps match.
      hadTie = true;
    }
    added.push(raw);
  }
  const clock: Hlc = moved ? { ms: clockMs, c: clockC, node: startClock.node } : startClock;
  let seen: VersionVector = state.seen;
  if (latest !== undefined) {
    const next: Record<string, Hlc> = { ...state.seen };
    for (const [node, hlc] of latest) define(next, node, { ms: hlc.ms, c: hlc.c, node: hlc.node });
    seen = next;
  }

  // Which ops of the batch stay in the log: all of them below the compaction mark, else those
  // that hold their document (or share its stamp).
  const compacting = state.log.length + added.length >= COMPACT_AT;
  const keptNew: Op[] = [];
  const droppedNew: Op[] = [];
  for (const raw of added) {
    const stays =
      !compacting || (hadTie ? sameStamp(current(raw.coll, raw.key), raw.hlc) : changes.get(raw.coll)?.get(raw.key) === raw);
    if (!stays) {
      droppedNew.push(raw);
      continue;
    }
    const op = cleanOp(raw);
    const changed = changes.get(raw.coll);
    if (changed?.get(raw.key) === raw) changed.set(raw.key, op);
    keptNew.push(op);
  }

  let layers: Layers = base;
  if (changes.size > 0) {
    const next = { ...base };
    for (const [coll, changed] of changes) next[coll] = Layer.over(base[coll], changed);
    layers = next;
  }

  let log: readonly Op[];
  if (!compacting) {
    log = keptNew.length === 0 ? state.log : state.log.concat(keptNew);
  } else if (compacted.has(state) && !hadTie) {
    // The log held one winning op per document: what leaves it now are the winners this batch
    // displaced, and the ops of the batch that do not win never entered it.
    const displaced: Op[] = [];
    for (const [coll, changed] of changes) {
      for (const key of changed.keys()) {
        const before = base[coll].get(key);
        if (before !== undefined && isOp(before)) displaced.push(before);
      }
    }
    const copy = state.log.slice();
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
  } else {
    const kept: Op[] = [];
    const droppedOld: Op[] = [];
    for (const op of state.log) {
      const holder = layers[op.coll].get(op.key);
      if (!sameStamp(holder, op.hlc)) droppedOld.push(op);
      else {
        kept.push(op);
        // A second op with the winner's stamp stays too; only the long way keeps track of it.
        if (holder !== op) hadTie = true;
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
    log = kept;
  }

  const result = makeState(state.node, clock, layers, seen, log);
  ownedIds.set(result, known);
  if (compacting) compacted.add(result);
  if (hadTie) tied.add(result);
  return result;
}

/**
 * The same state under another version vector. Its index moves to the new state, as an apply's
 * does, so the state given should not be applied again.
 */
export function withSeen(state: ReplicaState, seen: VersionVector): ReplicaState {
  const result = makeState(state.node, state.clock, layersFor(state), seen, state.log);
  const ids = ownedIds.get(state);
  if (ids !== undefined) {
    ownedIds.delete(state);
    ownedIds.set(result, ids);
  }
  if (compacted.has(state)) compacted.add(result);
  if (tied.has(state)) tied.add(result);
  return result;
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

/** The ops of `room` that a peer with version vector `peer` lacks, in log order. */
export function opsSince(state: ReplicaState, peer: VersionVector, room: string): Op[] {
  // The vector comes from a peer's message: an entry that is not a stamp counts as missing.
  const vector: Readonly<Record<string, unknown>> = isObject(peer) ? peer : {};
  return state.log.filter((op) => {
    if (op.room !== room) return false;
    const entry = ownEntry(vector, op.hlc.node);
    return !isHlc(entry) || compareHlc(op.hlc, entry) > 0;
  });
}

/** The live documents of a collection, oldest write first, ties by key. */
export function list(state: ReplicaState, coll: Collection, room?: string): Row[] {
  let inRoom: Set<string> | undefined;
  if (room !== undefined) {
    inRoom = new Set();
    for (const op of state.log) if (op.room === room && op.coll === coll) inRoom.add(op.key);
  }
  const rows: Row[] = [];
  for (const [key, held] of layersFor(state)[coll].entries()) {
    if (inRoom !== undefined && !inRoom.has(key)) continue;
    if (held.value === null || held.value === undefined) continue;
    // Records spread into the row; a bare number or text has no fields to carry.
    const fields = typeof held.value === 'object' ? held.value : {};
    rows.push({ ...fields, _key: key, _by: held.actorName, _at: held.hlc.ms });
  }
  return rows.sort((a, b) => {
    if (a._at !== b._at) return a._at - b._at;
    if (a._key === b._key) return 0;
    return a._key < b._key ? -1 : 1;
  });
}

/**
 * The message a frame carries: any JSON object whose `type` is text, returned as it came, but an
 * "ops" message whose `ops` is not a list. Undefined for anything else.
 */
export function parseWire(text: string): WireMessage | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObject(parsed) || Array.isArray(parsed) || typeof parsed['type'] !== 'string') return undefined;
  if (parsed['type'] === 'ops' && !Array.isArray(parsed['ops'])) return undefined;
  return parsed as WireMessage;
}
