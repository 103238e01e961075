// The replica's index.
//
// A live room applies ops one frame at a time, so copying a collection's document map on every
// apply would cost time in proportion to the room. Instead each state carries, out of sight in a
// WeakMap, its documents as layers: a small map of what one apply changed over the layers of the
// state it came from, flattened once the chain grows long. The plain `docs` record (what is
// stored and what callers read) is built from the layers only when someone reads it, once per
// layer. The set of known op ids moves from a state to the one made from it, so a room applied
// one op at a time never rebuilds it; a state used a second time rebuilds its own.

import { compareHlc } from './hlc';
import { COLLECTIONS, type Collection, type Doc, type DocMap, type Hlc, type Op, type ReplicaState, type VersionVector } from './model';

/**
 * What a layer holds for one document: the winning op itself (so compaction knows which logged
 * op to drop when it loses), or the stored `Doc` where a state came without its op.
 */
export type Held = Op | Doc;

export const isOp = (held: Held): held is Op => 'id' in held;

function docOf(held: Held): Doc {
  if (!isOp(held)) return held;
  return { value: held.value === undefined ? null : held.value, hlc: held.hlc, actor: held.actor, actorName: held.actorName };
}

const FLATTEN_DEPTH = 32;

export class Layer {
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

export type Layers = Readonly<Record<Collection, Layer>>;

const layersOf = new WeakMap<ReplicaState, Layers>();
const ownedIds = new WeakMap<ReplicaState, Set<string>>();
/** States whose log was just compacted, so it holds winning ops only, one per document. */
const compacted = new WeakSet<ReplicaState>();
/** States in whose history two ops shared a stamp: their compaction always takes the long way. */
const tied = new WeakSet<ReplicaState>();

export function layersFor(state: ReplicaState): Layers {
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

/** The state's set of known op ids, taken from it: the caller hands it on to the next state. */
export function takeIds(state: ReplicaState): Set<string> {
  const owned = ownedIds.get(state);
  if (owned !== undefined) {
    ownedIds.delete(state);
    return owned;
  }
  const ids = new Set<string>();
  for (const op of state.log) ids.add(op.id);
  return ids;
}

/** What a state knows of its own history besides its layers. */
export interface History {
  /** Its log holds winning ops only, one per document. */
  readonly compacted: boolean;
  /** Two ops of its history shared a stamp. */
  readonly tied: boolean;
}

export function historyOf(state: ReplicaState): History {
  return { compacted: compacted.has(state), tied: tied.has(state) };
}

/** A state over the given layers; `ids` (its known op ids), when given, move into it. */
export function makeState(
  node: string,
  clock: Hlc,
  layers: Layers,
  seen: VersionVector,
  log: readonly Op[],
  ids: Set<string> | undefined,
  history: History,
): ReplicaState {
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
  if (ids !== undefined) ownedIds.set(state, ids);
  if (history.compacted) compacted.add(state);
  if (history.tied) tied.add(state);
  return state;
}

/**
 * The same state under another version vector. Its index moves to the new state, as an apply's
 * does, so the state given should not be applied again.
 */
export function withSeen(state: ReplicaState, seen: VersionVector): ReplicaState {
  const ids = ownedIds.get(state);
  if (ids !== undefined) ownedIds.delete(state);
  return makeState(state.node, state.clock, layersFor(state), seen, state.log, ids, historyOf(state));
}
