// What a room is built from, as the collaboration section sees it: one room's session and the
// pieces (keys, transports, the host's LAN commands) the composition root hands over.

import type { Collection, Row } from '../../domain/collab/crdt';
import type { Iso3 } from '../../domain/country';
import type { CollabIdentity, Presence } from '../../services/collabTypes';
import type { Clock, CollabTransport, HostInfo, KvStore, LanHostPort, LanPeer, TransportStatus } from '../../services/ports';
import type { RoomKeys } from '../../services/roomCrypto';

export type { HostInfo, LanHostPort, LanPeer };

/** What the section needs of one room's session. */
export interface RoomSession {
  readonly status: TransportStatus;
  readonly peers: ReadonlyMap<string, Presence>;
  load(): Promise<void>;
  subscribe(listener: () => void): () => void;
  hello(): string;
  connect(transport: CollabTransport): Promise<void>;
  disconnect(): Promise<void>;
  /** Writes any change still waiting to be saved, and waits for the write. */
  flush?(): Promise<void>;
  setSelected(iso3: Iso3 | null): void;
  put(coll: Collection, key: string, value: unknown): void;
  list(coll: Collection): Row[];
  prunePeers(): void;
}

/**
 * The pieces a room is built from. The composition root passes the real session, transports and
 * host bridge; tests pass doubles that record what was built.
 */
export interface CollabKit {
  session(room: string, identity: CollabIdentity, kv: KvStore, clock: Clock, newId: () => string): RoomSession;
  deriveKeys(room: string, passphrase: string): Promise<RoomKeys>;
  newPassphrase(): string;
  sealed(inner: CollabTransport, key: CryptoKey, greeting: () => string): CollabTransport;
  lan(url: string, firstFrame: () => string): CollabTransport;
  broadcast(channelId: string, firstFrame: () => string): CollabTransport;
  supabase(url: string, anonKey: string, channelId: string, firstFrame: () => string): CollabTransport;
  relayHello(proof: string): string;
  knock(): string;
  lanHost: LanHostPort;
}
