// The records of the replicated room state: collections of last-writer-wins registers, each
// change an immutable op stamped with a hybrid logical clock, and the limits every copy keeps.

export const COLLECTIONS = ['annotations', 'comments', 'views', 'models', 'reports', 'watchlist'] as const;

export type Collection = (typeof COLLECTIONS)[number];

export const COLLECTION_SET: ReadonlySet<string> = new Set(COLLECTIONS);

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

/** A hybrid logical clock stamp (see hlc.ts). */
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

function emptyDocs(): Record<Collection, DocMap> {
  return { annotations: {}, comments: {}, views: {}, models: {}, reports: {}, watchlist: {} };
}

export function emptyReplica(node: string): ReplicaState {
  return { node, clock: { ms: 0, c: 0, node }, docs: emptyDocs(), seen: {}, log: [] };
}
