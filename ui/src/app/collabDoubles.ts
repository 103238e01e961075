// Test doubles of the pieces rooms are built from: a session over the real replicated state that
// stores at once, and transports that record how they were built.

import { vi } from 'vitest';
import { BroadcastTransport, SealedTransport } from '../adapters/transports';
import { emptyReplica, list, localOp, type Collection, type ReplicaState, type Row } from '../domain/collab/crdt';
import type { Iso3 } from '../domain/country';
import type { CollabIdentity, Presence } from '../services/collabTypes';
import type { Clock, CollabTransport, KvStore, TransportStatus } from '../services/ports';
import { CollabSession } from '../services/collab';
import { deriveRoomKeys, newPassphrase } from '../services/roomCrypto';
import type { CollabKit, HostInfo, LanHostPort, LanPeer, RoomSession } from './collab';

export class RecordingSession implements RoomSession {
  status: TransportStatus = { state: 'closed' };
  readonly peers = new Map<string, Presence>();
  state: ReplicaState;
  transport: CollabTransport | null = null;
  selected: Iso3 | null = null;
  disconnects = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly room: string,
    readonly identity: CollabIdentity,
    private readonly kv: KvStore,
    private readonly clock: Clock,
    private readonly newId: () => string,
  ) {
    this.state = emptyReplica(identity.node);
  }

  async load(): Promise<void> {
    const stored = await this.kv.get<ReplicaState>(`collab:${this.room}`);
    if (stored) this.state = { ...stored, node: this.identity.node, clock: { ...stored.clock, node: this.identity.node } };
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  notify(): void {
    for (const l of [...this.listeners]) l();
  }

  hello(): string {
    return JSON.stringify({ type: 'hello', code: '', room: this.room, node: this.identity.node, user: this.identity.userName, seen: this.state.seen });
  }

  async connect(transport: CollabTransport): Promise<void> {
    this.transport = transport;
    await transport.connect(
      () => undefined,
      (s) => {
        this.status = s;
        this.notify();
      },
    );
  }

  async disconnect(): Promise<void> {
    this.disconnects++;
    await this.transport?.close();
    this.transport = null;
    this.peers.clear();
    this.status = { state: 'closed' };
    this.notify();
  }

  setSelected(iso3: Iso3 | null): void {
    this.selected = iso3;
  }

  put(coll: Collection, key: string, value: unknown): void {
    const input = { room: this.room, coll, key, value, actor: this.identity.userId, actorName: this.identity.userName };
    this.state = localOp(this.state, input, this.clock.now().getTime(), this.newId).state;
    void this.kv.set(`collab:${this.room}`, this.state);
    this.notify();
  }

  list(coll: Collection): Row[] {
    return list(this.state, coll, this.room);
  }

  prunePeers(): void {
    const now = this.clock.now().getTime();
    for (const [node, p] of this.peers) if (p.at < now - 60_000) this.peers.delete(node);
  }
}

/** The program's own session, for rooms that must store and merge as the program's do. */
export const realSession: CollabKit['session'] = (room, identity, kv, clock, newId) =>
  new CollabSession(room, identity, kv, clock, newId);

/**
 * The program's own session, sealing and channel between windows, for rooms of windows on one
 * machine; the host's pieces and the other transports are the recording ones.
 */
export function localRoomKit(): CollabKit {
  return {
    ...recordingKit().kit,
    session: realSession,
    sealed: (inner, key, greeting) => new SealedTransport(inner, key, greeting),
    broadcast: (channelId, firstFrame) => new BroadcastTransport(channelId, firstFrame),
  };
}

/** What a transport double was built from; `inner` is set on the sealing wrapper. */
export interface BuiltTransport extends CollabTransport {
  args: unknown[];
  inner?: BuiltTransport;
  key?: CryptoKey;
  greeting?: () => string;
  closed: boolean;
}

function transport(kind: CollabTransport['kind'], args: unknown[], opens = true): BuiltTransport {
  const t: BuiltTransport = {
    kind,
    args,
    closed: false,
    frameLimit: 4_194_304,
    async connect(_onMessage, onStatus) {
      onStatus(opens ? { state: 'open', detail: kind } : { state: 'connecting' });
    },
    send: () => undefined,
    async close() {
      t.closed = true;
    },
  };
  return t;
}

export function recordingKit(host: Partial<LanHostPort> = {}) {
  const sessions: RecordingSession[] = [];
  const built: BuiltTransport[] = [];
  const hostInfo: HostInfo = {
    url: 'ws://192.168.1.20:41234',
    localUrl: 'ws://127.0.0.1:41234',
    ip: '192.168.1.20',
    port: 41234,
    room: 'team',
    needsCode: true,
  };
  const lanHost = {
    start: vi.fn(async (room: string): Promise<HostInfo> => ({ ...hostInfo, room })),
    stop: vi.fn(async (): Promise<void> => undefined),
    discover: vi.fn(async (): Promise<LanPeer[]> => []),
    ...host,
  };
  const kit: CollabKit = {
    session(room, identity, kv, clock, newId) {
      const s = new RecordingSession(room, identity, kv, clock, newId);
      sessions.push(s);
      return s;
    },
    // One round keeps the derivation real (the proof and the key) and the tests fast.
    deriveKeys: (room, passphrase) => deriveRoomKeys(room, passphrase, 1),
    newPassphrase,
    sealed(inner, key, greeting) {
      const t = transport(inner.kind, [], true);
      Object.assign(t, { inner, key, greeting });
      t.connect = (m, s) => inner.connect(m, s);
      const close = t.close;
      t.close = async () => {
        await inner.close();
        await close();
      };
      built.push(t);
      return t;
    },
    lan: (url, first) => transport('lan', [url, first()]),
    broadcast: (channelId, first) => transport('broadcast', [channelId, first()]),
    supabase: (url, key, channelId, first) => transport('supabase', [url, key, channelId, first()]),
    relayHello: (proof) => JSON.stringify({ type: 'hello', code: proof }),
    knock: () => JSON.stringify({ type: 'knock' }),
    lanHost,
  };
  return { kit, sessions, built, lanHost, hostInfo };
}
