// Version vectors as a peer's message carries them: any entry may be missing or not a stamp.

import { compareHlc, type Hlc, type VersionVector } from '../../domain/collab/crdt';
import { isObject } from './records';

export const stampOf = (vector: VersionVector, node: string): Hlc | undefined => {
  if (!Object.prototype.hasOwnProperty.call(vector, node)) return undefined;
  const v: unknown = vector[node];
  return isObject(v) && Number.isFinite(v['ms']) && Number.isFinite(v['c']) && typeof v['node'] === 'string' ? (v as unknown as Hlc) : undefined;
};

/** True when `a` claims nothing past `b`. */
export function covers(b: VersionVector, a: VersionVector): boolean {
  for (const node of Object.keys(a)) {
    const mine = stampOf(a, node);
    if (mine === undefined) continue;
    const theirs = stampOf(b, node);
    if (theirs === undefined || compareHlc(mine, theirs) > 0) return false;
  }
  return true;
}

/** The greater entry of either vector for each replica. */
export function join(a: VersionVector, b: VersionVector): VersionVector {
  const out: Record<string, Hlc> = {};
  for (const vector of [a, b]) {
    for (const node of Object.keys(vector)) {
      const hlc = stampOf(vector, node);
      const had = stampOf(out, node);
      if (hlc !== undefined && (had === undefined || compareHlc(hlc, had) > 0))
        Object.defineProperty(out, node, { value: hlc, writable: true, enumerable: true, configurable: true });
    }
  }
  return out;
}
