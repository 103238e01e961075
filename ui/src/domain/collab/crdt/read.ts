// Reading a replica: the ops a peer lacks, and the live documents of a collection.

import { compareHlc, isHlc } from './hlc';
import { layersFor } from './layers';
import type { Collection, Op, ReplicaState, Row, VersionVector } from './model';
import { isObject, ownEntry } from './records';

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
