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

export interface HelloMessage {
  readonly type: 'hello';
  readonly code: string;
  readonly room: string;
  readonly node: string;
  readonly user: string;
  readonly seen: VersionVector;
}

export interface OpsMessage {
  readonly type: 'ops';
  readonly room: string;
  readonly ops: readonly Op[];
}

export interface NeedMessage {
  readonly type: 'need';
  readonly room: string;
  readonly node: string;
  readonly seen: VersionVector;
}

export interface PresenceMessage {
  readonly type: 'presence';
  readonly room: string;
  readonly node: string;
  readonly user: string;
  readonly color: string;
  readonly selected: string | null;
  readonly at: number;
}

export interface ErrorMessage {
  readonly type: 'error';
  readonly error: string;
}

/**
 * The messages replicas exchange. `parseWire` checks only the envelope, so the fields are the
 * sender's claim and a message of a type not listed here may arrive: receivers switch on `type`
 * and ignore the rest.
 */
export type WireMessage = HelloMessage | OpsMessage | NeedMessage | PresenceMessage | ErrorMessage;

// Keys and replica ids are peer-chosen text, so "__proto__" or "constructor" must behave like any
// other name: read only own properties and define rather than assign.
const hasOwn = (map: object, key: string): boolean => Object.prototype.hasOwnProperty.call(map, key);

function ownEntry<T>(map: Readonly<Record<string, T>>, key: string): T | undefined {
  return hasOwn(map, key) ? map[key] : undefined;
}

function define<T>(map: Record<string, T>, key: string, value: T): void {
  Object.defineProperty(map, key, { value, writable: true, enumerable: true, configurable: true });
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

function isHlc(v: unknown): v is Hlc {
  return (
    isObject(v) && Number.isFinite(v['ms']) && Number.isFinite(v['c']) && typeof v['node'] === 'string'
  );
}

const COLLECTION_SET: ReadonlySet<string> = new Set(COLLECTIONS);

export function compareHlc(a: Hlc, b: Hlc): number {
  if (a.ms !== b.ms) return a.ms < b.ms ? -1 : 1;
  if (a.c !== b.c) return a.c < b.c ? -1 : 1;
  if (a.node !== b.node) return a.node < b.node ? -1 : 1;
  return 0;
}

export function tick(clock: Hlc, now: number): Hlc {
  return now > clock.ms
    ? { ms: now, c: 0, node: clock.node }
    : { ms: clock.ms, c: clock.c + 1, node: clock.node };
}

export function receive(clock: Hlc, remote: Hlc, now: number): Hlc {
  const ms = Math.max(clock.ms, remote.ms, now);
  let c: number;
  if (ms === clock.ms && ms === remote.ms) c = Math.max(clock.c, remote.c) + 1;
  else if (ms === clock.ms) c = clock.c + 1;
  else if (ms === remote.ms) c = remote.c + 1;
  else c = 0;
  return { ms, c, node: clock.node };
}

function emptyDocs(): Record<Collection, DocMap> {
  return { annotations: {}, comments: {}, views: {}, models: {}, reports: {}, watchlist: {} };
}

export function emptyReplica(node: string): ReplicaState {
  return { node, clock: { ms: 0, c: 0, node }, docs: emptyDocs(), seen: {}, log: [] };
}

function valueLength(value: unknown): number {
  if (value === undefined) return 4; // "null"
  try {
    const text: unknown = JSON.stringify(value);
    return typeof text === 'string' ? text.length : Infinity;
  } catch {
    return Infinity; // cycles, BigInt: not a JSON value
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
    typeof actorName === 'string' &&
    typeof coll === 'string' &&
    COLLECTION_SET.has(coll) &&
    isHlc(hlc) &&
    valueLength(v['value']) <= MAX_VALUE_BYTES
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

function compact(log: Op[], docs: Readonly<Record<Collection, DocMap>>): Op[] {
  if (log.length < COMPACT_AT) return log;
  return log.filter((op) => {
    const doc = ownEntry(docs[op.coll], op.key);
    return doc !== undefined && compareHlc(doc.hlc, op.hlc) === 0;
  });
}

export function apply(state: ReplicaState, batch: readonly unknown[], now: number): ReplicaState {
  const known = new Set<string>();
  for (const op of state.log) known.add(op.id);

  const log = state.log.slice();
  const docs: Record<Collection, DocMap> = { ...state.docs };
  const copied = new Set<Collection>();
  let seen: Record<string, Hlc> | undefined;
  let clock = state.clock;

  for (const raw of batch) {
    if (!isValidOp(raw) || known.has(raw.id)) continue;
    // Not remembered as known: the same op is welcome once the sender's clock is within reach.
    if (raw.hlc.ms > now + FUTURE_WINDOW_MS) continue;
    const op = cleanOp(raw);
    known.add(op.id);
    clock = receive(clock, op.hlc, now);

    const last = ownEntry(seen ?? state.seen, op.hlc.node);
    if (last === undefined || compareHlc(op.hlc, last) > 0) {
      seen ??= { ...state.seen };
      define(seen, op.hlc.node, op.hlc);
    }

    const current = ownEntry(docs[op.coll], op.key);
    if (current === undefined || compareHlc(op.hlc, current.hlc) > 0) {
      if (!copied.has(op.coll)) {
        docs[op.coll] = { ...docs[op.coll] };
        copied.add(op.coll);
      }
      const value = op.value === undefined ? null : op.value;
      define(docs[op.coll] as Record<string, Doc>, op.key, {
        value,
        hlc: op.hlc,
        actor: op.actor,
        actorName: op.actorName,
      });
    }
    log.push(op);
  }

  return { node: state.node, clock, docs, seen: seen ?? state.seen, log: compact(log, docs) };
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
  return { state: apply({ ...state, clock: hlc }, [op], now), op };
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
  const docs = state.docs[coll];
  const rows: Row[] = [];
  for (const key of Object.keys(docs)) {
    if (inRoom !== undefined && !inRoom.has(key)) continue;
    const doc = docs[key];
    if (doc === undefined || doc.value === null || doc.value === undefined) continue;
    // Records spread into the row; a bare number or text has no fields to carry.
    const fields = typeof doc.value === 'object' ? doc.value : {};
    rows.push({ ...fields, _key: key, _by: doc.actorName, _at: doc.hlc.ms });
  }
  return rows.sort((a, b) => {
    if (a._at !== b._at) return a._at - b._at;
    if (a._key === b._key) return 0;
    return a._key < b._key ? -1 : 1;
  });
}

export function parseWire(text: string): WireMessage | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObject(parsed) || Array.isArray(parsed)) return undefined;
  if (typeof parsed['type'] !== 'string') return undefined;
  if (parsed['type'] === 'ops' && !Array.isArray(parsed['ops'])) return undefined;
  return parsed as unknown as WireMessage;
}
