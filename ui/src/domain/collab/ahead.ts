// Ops that lie too far ahead to take yet. `apply` skips an op stamped more than 5 minutes past
// the receiver's time, so that a wrong clock cannot drag every replica into the future; such an
// op is kept aside here until it is within reach. Meanwhile the version vector must not claim
// it: a later op of the same replica, already within reach, would otherwise move the vector past
// it, and no greeting would ever bring it back.

import { compareHlc, MAX_COUNTER, withSeen, type Hlc, type Op, type ReplicaState, type VersionVector } from './crdt';

/** The greatest stamp of a replica that sorts before `hlc`: a vector holding it lacks `hlc`. */
export function justBefore(hlc: Hlc): Hlc {
  return hlc.c > 0 ? { ms: hlc.ms, c: hlc.c - 1, node: hlc.node } : { ms: hlc.ms - 1, c: MAX_COUNTER, node: hlc.node };
}

// Replica ids are peer-chosen text: read only own entries, and define rather than assign.
const entry = (map: VersionVector, node: string): Hlc | undefined =>
  Object.prototype.hasOwnProperty.call(map, node) ? map[node] : undefined;

/** The earliest stamp held back for each replica. */
function earliest(held: readonly Op[]): Map<string, Hlc> {
  const first = new Map<string, Hlc>();
  for (const op of held) {
    const known = first.get(op.hlc.node);
    if (known === undefined || compareHlc(op.hlc, known) < 0) first.set(op.hlc.node, op.hlc);
  }
  return first;
}

/**
 * The state with a version vector that claims no op held back, and that claims again what the
 * log holds of a replica none of whose ops is held back any more (`released`).
 */
export function honestSeen(state: ReplicaState, held: readonly Op[], released: ReadonlySet<string> = new Set()): ReplicaState {
  const first = earliest(held);
  let next: Record<string, Hlc> | undefined;
  const set = (node: string, hlc: Hlc) => {
    next ??= { ...state.seen };
    Object.defineProperty(next, node, { value: hlc, writable: true, enumerable: true, configurable: true });
  };
  for (const node of released) {
    if (first.has(node)) continue;
    const claimed = entry(state.seen, node);
    let top = claimed;
    for (const op of state.log) if (op.hlc.node === node && (top === undefined || compareHlc(op.hlc, top) > 0)) top = op.hlc;
    if (top !== undefined && top !== claimed) set(node, { ms: top.ms, c: top.c, node });
  }
  for (const [node, hlc] of first) {
    const claimed = entry(next ?? state.seen, node);
    if (claimed !== undefined && compareHlc(claimed, hlc) >= 0) set(node, justBefore(hlc));
  }
  return next === undefined ? state : withSeen(state, next);
}
