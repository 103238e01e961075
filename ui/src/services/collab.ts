// One room's session: holds the replica, keeps it in the key-value store, and synchronises it
// with the other members over any transport. On connecting each side greets with its version
// vector; a greeting is answered with the ops the greeter lacks and, the first time, a greeting
// back; afterwards every local change goes out at once. Presence is sent every 15 s and on each
// change of selection, and never stored. Members are listed by when this copy last heard from
// them, never by a time they claim, and drop out once silent for a minute.

import {
  apply,
  emptyReplica,
  isValidOp,
  list as listDocs,
  localOp,
  newerOps,
  opsSince,
  parseWire,
  type Collection,
  type Op,
  type ReplicaState,
  type Row,
} from '../domain/collab/crdt';
import type { Iso3 } from '../domain/country';
import type { CollabIdentity, Presence } from './collabTypes';
import type { Clock, CollabTransport, KvStore, TransportStatus } from './ports';

export { MAX_NODE_LENGTH } from '../domain/collab/crdt';

export const SAVE_DELAY_MS = 400;
/** How long after a write the stored room is read again, to find a write that overtook it. */
export const SAVE_CHECK_MS = 1_000;
export const PRESENCE_EVERY_MS = 15_000;
export const PEER_SILENCE_MS = 60_000;
/** How often silent members are looked for: they drop out at most this long after the minute. */
export const PRUNE_EVERY_MS = 5_000;
/** Shown for a member greeted but not yet heard from. */
export const UNKNOWN_COLOR = '#888';
/** Far above the LAN relay's 32 members: a flood of invented members cannot grow memory. */
export const MAX_PEERS = 256;

export function roomEntry(room: string): string {
  return `collab:${room}`;
}

type Listener = () => void;

/** Runs a job every so many milliseconds until the returned function is called. */
export type Repeat = (everyMs: number, job: () => void) => () => void;

const everyInterval: Repeat = (everyMs, job) => {
  const timer = setInterval(job, everyMs);
  return () => clearInterval(timer);
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function isStoredReplica(v: unknown): v is ReplicaState {
  return isObject(v) && isObject(v['clock']) && isObject(v['docs']) && isObject(v['seen']) && Array.isArray(v['log']);
}

export class CollabSession {
  readonly room: string;
  state: ReplicaState;
  status: TransportStatus = { state: 'closed' };
  readonly peers = new Map<string, Presence>();

  private transport: CollabTransport | null = null;
  /** Members greeted back since `connect`; one that leaves the table is forgotten with it. */
  private readonly greeted = new Set<string>();
  private readonly listeners: Listener[] = [];
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private checkTimer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> | null = null;
  private stopTimers: (() => void) | null = null;
  private selected: Iso3 | null = null;
  /**
   * Set while the stored room could not be read (a locked credential store, say). Writing then
   * would replace the stored room with what little this run holds, so saves first try to read
   * it again and merge.
   */
  private unread = false;

  constructor(
    room: string,
    readonly identity: CollabIdentity,
    private readonly kv: KvStore,
    private readonly clock: Clock,
    private readonly newId: () => string,
    private readonly repeat: Repeat = everyInterval,
  ) {
    this.room = room;
    this.state = emptyReplica(identity.node);
  }

  private now(): number {
    return this.clock.now().getTime();
  }

  /** Reads the stored room, taking it over under this member's replica id. */
  async load(): Promise<void> {
    try {
      const stored = await this.kv.get(roomEntry(this.room));
      this.unread = false;
      if (stored !== undefined) this.adopt(stored, 'become');
    } catch (e) {
      this.unread = true;
      console.warn('collab: the stored room could not be read; it is left as it is', e);
    }
    this.notify();
  }

  /**
   * Takes in the stored room. To become it (`load`, or a save after a failed read) is to take it
   * over under this member's replica id, changes made before it arrived applied on top. To merge
   * it (every other save) is to apply the stored ops this session lacks to its own state, whose
   * clock then never steps back behind a stamp it has already given out.
   */
  private adopt(stored: unknown, how: 'become' | 'merge'): void {
    if (!isStoredReplica(stored)) {
      this.unread = true;
      console.warn('collab: the stored room is not a replica; it is left as it is');
      return;
    }
    const before = this.state;
    if (how === 'merge') {
      const winning = newerOps(before, stored.log);
      if (winning.length === 0) return;
      this.state = apply(before, winning, this.now());
      this.notify();
      return;
    }
    const node = this.identity.node;
    const loaded: ReplicaState = { ...stored, node, clock: { ...stored.clock, node } };
    this.state = before.log.length > 0 ? apply(loaded, before.log, this.now()) : loaded;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.push(listener);
    return () => {
      const i = this.listeners.indexOf(listener);
      if (i >= 0) this.listeners.splice(i, 1);
    };
  }

  private notify(): void {
    for (const listener of this.listeners.slice()) {
      try {
        listener();
      } catch (e) {
        console.warn('collab: a listener failed', e);
      }
    }
  }

  /** The sealed greeting. It never carries the passphrase: holding the room key is what admits. */
  hello(): string {
    return JSON.stringify({
      type: 'hello',
      code: '',
      room: this.room,
      node: this.identity.node,
      user: this.identity.userName,
      seen: this.state.seen,
    });
  }

  async connect(transport: CollabTransport): Promise<void> {
    await this.disconnect();
    this.transport = transport;
    this.greeted.clear();
    await transport.connect(
      (frame) => {
        if (this.transport !== transport) return;
        // The one guard for every transport: a frame that fails here must not break the
        // transport's delivery (an event handler, a queue of frames) for the frames behind it.
        try {
          this.receive(frame);
        } catch (e) {
          console.warn('collab: a frame failed in its receiver', e);
        }
      },
      (status) => {
        if (this.transport !== transport) return;
        this.status = status;
        this.notify();
      },
    );
    if (this.transport !== transport) return;
    const stopPresence = this.repeat(PRESENCE_EVERY_MS, () => this.sendPresence());
    // A room where nothing else happens never notifies: silent members are looked for here too.
    const stopPruning = this.repeat(PRUNE_EVERY_MS, () => {
      if (this.prunePeers()) this.notify();
    });
    this.stopTimers = () => {
      stopPresence();
      stopPruning();
    };
  }

  async disconnect(): Promise<void> {
    this.stopTimers?.();
    this.stopTimers = null;
    const transport = this.transport;
    if (transport) {
      try {
        await transport.close();
      } catch (e) {
        console.warn('collab: the transport failed to close', e);
      }
    }
    if (this.transport === transport) this.transport = null;
    this.peers.clear();
    this.status = { state: 'closed' };
    this.notify();
  }

  connected(): boolean {
    return this.status.state === 'open';
  }

  private send(message: object): void {
    this.sendText(JSON.stringify(message));
  }

  private sendText(frame: string): void {
    this.transport?.send(frame);
  }

  private sendOps(ops: readonly Op[]): void {
    this.send({ type: 'ops', room: this.room, ops });
  }

  private sendPresence(): void {
    if (!this.transport) return;
    this.send({
      type: 'presence',
      room: this.room,
      node: this.identity.node,
      user: this.identity.userName,
      color: this.identity.color,
      selected: this.selected,
      at: this.now(),
    });
  }

  /** Handles one incoming message; anything malformed or of another room is ignored. */
  receive(frame: string): void {
    const msg = parseWire(frame);
    if (!msg || (msg.room !== undefined && msg.room !== this.room)) return;
    const now = this.now();
    const own = this.identity.node;

    switch (msg.type) {
      case 'hello': {
        const { node } = msg;
        if (node === own) return;
        const missing = opsSince(this.state, msg.seen, this.room);
        if (missing.length > 0) this.sendOps(missing);
        if (!this.greeted.has(node)) {
          this.greeted.add(node);
          this.sendText(this.hello());
        }
        this.setPeer({ node, user: msg.user, color: UNKNOWN_COLOR, selected: null, at: now });
        this.sendPresence();
        this.notify();
        return;
      }
      case 'ops': {
        const before = this.state;
        const next = apply(before, msg.ops, now);
        // Every applied op moves the clock; a batch of known, invalid or future ops leaves it.
        if (next.clock === before.clock) return;
        this.state = next;
        this.scheduleSave();
        this.notify();
        return;
      }
      case 'need':
        this.sendOps(opsSince(this.state, msg.seen, this.room));
        return;
      case 'presence': {
        if (msg.node === own) return;
        // The member's own `at` says nothing of when it was heard: it may be any number at all.
        const { node, user, selected } = msg;
        this.setPeer({ node, user, color: msg.color ?? UNKNOWN_COLOR, selected, at: now });
        this.notify();
        return;
      }
      case 'error':
        this.status = { state: 'error', detail: msg.error };
        this.notify();
        return;
    }
  }

  /** A full table lets go of the member heard from longest ago. */
  private setPeer(p: Presence): void {
    if (!this.peers.has(p.node) && this.peers.size >= MAX_PEERS) {
      let oldest: Presence | undefined;
      for (const q of this.peers.values()) if (oldest === undefined || q.at < oldest.at) oldest = q;
      if (oldest) this.dropPeer(oldest.node);
    }
    this.peers.set(p.node, p);
  }

  private dropPeer(node: string): void {
    this.peers.delete(node);
    // Greeted back again when it returns, as any member new to the table is.
    this.greeted.delete(node);
  }

  setSelected(iso3: Iso3 | null): void {
    this.selected = iso3;
    this.sendPresence();
  }

  put(coll: Collection, key: string, value: unknown): void {
    const { state, op } = localOp(
      this.state,
      { room: this.room, coll, key, value, actor: this.identity.userId, actorName: this.identity.userName },
      this.now(),
      this.newId,
    );
    this.state = state;
    this.scheduleSave();
    // A change past the limits is not applied here, and every peer would drop it too.
    if (isValidOp(op)) this.sendOps([op]);
    this.notify();
  }

  list(coll: Collection): Row[] {
    return listDocs(this.state, coll, this.room);
  }

  /** Drops the members silent for more than 60 s; true when there were any. */
  prunePeers(): boolean {
    const oldest = this.now() - PEER_SILENCE_MS;
    let dropped = false;
    for (const [node, p] of this.peers) {
      if (p.at < oldest) {
        this.dropPeer(node);
        dropped = true;
      }
    }
    return dropped;
  }

  private scheduleSave(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      void this.startSave();
    }, SAVE_DELAY_MS);
  }

  /**
   * Another window may have read the room before this write and written after it, leaving out
   * what this one added. Reading the room again a little later finds that, and writes again.
   */
  private scheduleCheck(): void {
    if (this.checkTimer !== null) clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => {
      this.checkTimer = null;
      void this.kv.get(roomEntry(this.room)).then(
        (stored) => {
          const lacking = isStoredReplica(stored) && newerOps(stored, this.state.log).length > 0;
          if (lacking && this.saveTimer === null) void this.startSave();
        },
        () => {
          // Unreadable now: the next change writes the room again.
        },
      );
    }, SAVE_CHECK_MS);
  }

  private startSave(): Promise<void> {
    const run = (this.saving ?? Promise.resolve()).then(() => this.save());
    const done = run.finally(() => {
      if (this.saving === done) this.saving = null;
    });
    this.saving = done;
    return done;
  }

  /**
   * Writes now what the save timer would write later, and waits for any write under way. A
   * session that takes this one's place in the same room (leaving and joining again at once)
   * loads the room from storage: without this it could load it before the last change was
   * written, and its own next write would then drop that change.
   */
  async flush(): Promise<void> {
    if (this.saveTimer !== null) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      void this.startSave();
    }
    while (this.saving) await this.saving;
  }

  /**
   * Every write first merges what is stored. Another window of the program keeps its own session
   * of the same room (the main window and a pop-out each have the offline room "private"), and
   * writes it whole too: writing this state over it would drop that window's changes.
   */
  private async save(): Promise<void> {
    const entry = roomEntry(this.room);
    try {
      const stored = await this.kv.get(entry);
      const how = this.unread ? 'become' : 'merge';
      this.unread = false;
      if (stored !== undefined) this.adopt(stored, how);
      if (this.unread) return;
      await this.kv.set(entry, this.state);
      this.scheduleCheck();
    } catch (e) {
      // Not reported: the state stays in memory and the next change writes it whole again.
      console.warn('collab: the room could not be saved', e);
    }
  }
}
