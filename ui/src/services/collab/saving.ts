// When a room is written: a short while after a change, every write waiting for the one before
// it, and once more if a check a little later finds that another window's write left this one's
// changes out.

import type { ReplicaState } from '../../domain/collab/crdt';
import { isObject } from './records';

export const SAVE_DELAY_MS = 400;
/** How long after a write the stored room is read again, to find a write that overtook it. */
export const SAVE_CHECK_MS = 1_000;

export function roomEntry(room: string): string {
  return `collab:${room}`;
}

/**
 * The stored room: the replica, and beside it the ops held back for lying ahead. Copies that do
 * not know `ahead` ignore it, and their vector claims none of those ops.
 */
export type StoredRoom = ReplicaState & { readonly ahead?: readonly unknown[] };

export function isStoredReplica(v: unknown): v is StoredRoom {
  return isObject(v) && isObject(v['clock']) && isObject(v['docs']) && isObject(v['seen']) && Array.isArray(v['log']);
}

export class SaveSchedule {
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private checkTimer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> | null = null;

  /**
   * @param save writes the room.
   * @param lacking reads the stored room again; true when it lacks what this copy holds.
   */
  constructor(
    private readonly save: () => Promise<void>,
    private readonly lacking: () => Promise<boolean>,
  ) {}

  soon(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      void this.start();
    }, SAVE_DELAY_MS);
  }

  /**
   * Another window may have read the room before this write and written after it, leaving out
   * what this one added. Reading the room again a little later finds that, and writes again.
   */
  checkLater(): void {
    if (this.checkTimer !== null) clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => {
      this.checkTimer = null;
      void this.lacking().then(
        (lacking) => {
          if (lacking && this.saveTimer === null) void this.start();
        },
        () => {
          // Unreadable now: the next change writes the room again.
        },
      );
    }, SAVE_CHECK_MS);
  }

  /** Writes now what the timer would write later, and waits for any write under way. */
  async flush(): Promise<void> {
    if (this.saveTimer !== null) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      void this.start();
    }
    while (this.saving) await this.saving;
  }

  private start(): Promise<void> {
    const run = (this.saving ?? Promise.resolve()).then(() => this.save());
    const done = run.finally(() => {
      if (this.saving === done) this.saving = null;
    });
    this.saving = done;
    return done;
  }
}
