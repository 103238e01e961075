// Ops of this room that lie too far ahead to apply yet, kept aside (and stored with the room)
// until they are within reach.

import { compareHlc, isValidOp, liesAhead, type Op } from '../../domain/collab/crdt';

/** Ops held back for lying ahead; past this the one furthest ahead is let go. */
export const MAX_AHEAD = 2_000;

export class HeldBack {
  private held: Op[] = [];

  constructor(private readonly room: string) {}

  /** The ops held back, in the order they are stored. */
  get ops(): readonly Op[] {
    return this.held;
  }

  get size(): number {
    return this.held.length;
  }

  /** Keeps aside the valid ops of this room in `batch` that lie ahead; gives the others. */
  keep(batch: readonly unknown[], now: number): unknown[] {
    const rest: unknown[] = [];
    for (const op of batch) {
      if (!isValidOp(op) || !liesAhead(op.hlc, now)) {
        rest.push(op);
        continue;
      }
      if (op.room !== this.room || this.held.some((held) => held.id === op.id)) continue;
      this.held.push(op);
    }
    if (this.held.length > MAX_AHEAD) {
      this.held.sort((a, b) => compareHlc(a.hlc, b.hlc));
      const gone = this.held.splice(MAX_AHEAD);
      console.warn(`collab: ${gone.length} ops far in the future were let go`);
    }
    return rest;
  }

  /** Takes out the ops now within reach. */
  ripe(now: number): Op[] {
    const ripe = this.held.filter((op) => !liesAhead(op.hlc, now));
    if (ripe.length > 0) this.held = this.held.filter((op) => liesAhead(op.hlc, now));
    return ripe;
  }
}
