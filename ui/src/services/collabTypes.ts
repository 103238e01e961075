// What the store shows of a collaboration session; the session itself lives in services/collab.

import type { Iso3 } from '../domain/country';

/** Who this member is in a room. */
export interface CollabIdentity {
  /** The replica id that stamps this member's ops. */
  node: string;
  userId: string;
  userName: string;
  color: string;
}

/** What the session knows of one other member. */
export interface Presence {
  node: string;
  user: string;
  color: string;
  selected: Iso3 | null;
  /** When this copy last heard from the member, by its own clock (milliseconds since the epoch). */
  at: number;
}

export type CollabStatus = 'off' | 'connecting' | 'open' | 'closed' | 'error';

/** The store's mirror of the current session. */
export interface CollabView {
  status: CollabStatus;
  detail?: string;
  peers: Presence[];
  identity: CollabIdentity | null;
  /** Raised at every mirroring, so that views listing the collections know to read again. */
  version: number;
}
