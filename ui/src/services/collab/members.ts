// The other members of a room as this copy knows them: listed by when this copy last heard from
// them, never by a time they claim, and dropped once silent for a minute. A copy of a presence
// carries a time of its sender's not after the last one heard, and lists nobody.

import type { PresenceMessage } from '../../domain/collab/wire';
import type { Presence } from '../collabTypes';

export const PEER_SILENCE_MS = 60_000;
/** Shown for a member greeted but not yet heard from. */
export const UNKNOWN_COLOR = '#888';
/** Far above the LAN relay's 32 members: a flood of invented members cannot grow memory. */
export const MAX_PEERS = 256;
/** Members whose last greeting and presence are remembered, beyond those listed. */
const MAX_REMEMBERED = 4 * MAX_PEERS;

/** Sets an entry as the most recent of a bounded map, letting go of the least recent. */
export function remember<T>(map: Map<string, T>, key: string, value: T): void {
  map.delete(key);
  map.set(key, value);
  if (map.size > MAX_REMEMBERED) map.delete(map.keys().next().value as string);
}

/** What this copy last made of a member's presence. */
interface Heard {
  /** The sender's time in its latest presence. */
  at: number;
  /** The least of this copy's time less the sender's: the sender's clock as seen from here. */
  offset: number;
}

export class Members {
  readonly peers = new Map<string, Presence>();
  private readonly presences = new Map<string, Heard>();

  /** A member whose greeting told something new is here; what its presence told is kept. */
  greeted(node: string, user: string, now: number): void {
    const known = this.peers.get(node);
    this.set({ node, user, color: known?.color ?? UNKNOWN_COLOR, selected: known?.selected ?? null, at: now });
  }

  /** Takes in another member's presence; true when it lists the member. */
  heard(msg: PresenceMessage, now: number): boolean {
    const { node, user, selected } = msg;
    const last = this.presences.get(node);
    // A copy of a presence already heard, or one sent before it.
    if (last !== undefined && msg.at <= last.at) return false;
    const gap = now - msg.at;
    const offset = Math.min(last?.offset ?? gap, gap);
    remember(this.presences, node, { at: msg.at, offset });
    // When it was sent, by this copy's clock: a copy sent again later is as old as its original.
    const at = now - (gap - offset);
    if (at < now - PEER_SILENCE_MS) return false;
    this.set({ node, user, color: msg.color ?? UNKNOWN_COLOR, selected, at });
    return true;
  }

  /** Drops the members silent for more than 60 s; true when there were any. */
  prune(now: number): boolean {
    const oldest = now - PEER_SILENCE_MS;
    let dropped = false;
    for (const [node, p] of this.peers) {
      if (p.at < oldest) {
        this.peers.delete(node);
        dropped = true;
      }
    }
    return dropped;
  }

  clear(): void {
    this.peers.clear();
  }

  /** A full table lets go of the member heard from longest ago. */
  private set(p: Presence): void {
    if (!this.peers.has(p.node) && this.peers.size >= MAX_PEERS) {
      let oldest: Presence | undefined;
      for (const q of this.peers.values()) if (oldest === undefined || q.at < oldest.at) oldest = q;
      if (oldest) this.peers.delete(oldest.node);
    }
    this.peers.set(p.node, p);
  }
}
