// One room's session: holds the replica, keeps it in the key-value store, and synchronises it
// with the other members over any transport. On connecting each side greets with its version
// vector; a greeting is answered with the ops the greeter lacks and a need carrying this copy's
// vector, which the greeter answers with what this copy lacks, so both sides catch up after any
// reconnect; afterwards every local change goes out at once. Presence is sent every 15 s and on
// each change of selection, and never stored. Members are listed by when this copy last heard
// from them, never by a time they claim, and drop out once silent for a minute.
//
// Anyone on the network can copy sealed frames and send them again. A copy of a greeting is one
// that tells nothing new of its sender; a copy of a presence carries a time of its sender's not
// after the last one heard. Neither lists a member, greys it, or costs more than one full answer
// per member every 30 s.

import { honestSeen } from '../../domain/collab/ahead';
import { opsMessages } from '../../domain/collab/batches';
import {
  apply,
  emptyReplica,
  isValidOp,
  list as listDocs,
  localOp,
  MAX_WIRE_TEXT,
  newerOps,
  parseWire,
  type Collection,
  type Op,
  type ReplicaState,
  type Row,
  type VersionVector,
} from '../../domain/collab/crdt';
import { readMessage } from '../../domain/collab/wire';
import type { Iso3 } from '../../domain/country';
import type { CollabIdentity, Presence } from '../collabTypes';
import type { Clock, CollabTransport, KvStore, TransportStatus } from '../ports';
import { Greetings } from './greetings';
import { HeldBack } from './heldBack';
import { Members } from './members';
import { isObject } from './records';
import { isStoredReplica, roomEntry, SaveSchedule, type StoredRoom } from './saving';

export const PRESENCE_EVERY_MS = 15_000;
/** How often silent members are looked for: they drop out at most this long after the minute. */
export const PRUNE_EVERY_MS = 5_000;

type Listener = () => void;

/** Runs a job every so many milliseconds until the returned function is called. */
export type Repeat = (everyMs: number, job: () => void) => () => void;

const everyInterval: Repeat = (everyMs, job) => {
  const timer = setInterval(job, everyMs);
  return () => clearInterval(timer);
};

/** An author's id or name as an op may carry it; a longer one would make every copy refuse it. */
function authorText(text: string): string {
  if (text.length <= MAX_WIRE_TEXT) return text;
  const cut = text.slice(0, MAX_WIRE_TEXT);
  return /[\ud800-\udbff]$/.test(cut) ? cut.slice(0, -1) : cut;
}

export class CollabSession {
  readonly room: string;
  state: ReplicaState;
  status: TransportStatus = { state: 'closed' };
  private readonly members = new Members();
  readonly peers: ReadonlyMap<string, Presence> = this.members.peers;

  private transport: CollabTransport | null = null;
  private readonly greetings = new Greetings();
  /** Valid ops of this room skipped for lying ahead, taken once within reach; stored with the room. */
  private readonly ahead: HeldBack;
  private readonly listeners: Listener[] = [];
  private readonly saves = new SaveSchedule(
    () => this.save(),
    () => this.storedLacks(),
  );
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
    this.ahead = new HeldBack(room);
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
    const aheadBefore = this.ahead.size;
    this.ahead.keep(Array.isArray(stored.ahead) ? stored.ahead : [], this.now());
    if (how === 'merge') {
      const winning = newerOps(before, stored.log);
      if (winning.length === 0 && this.ahead.size === aheadBefore) return;
      this.take(winning, this.now());
      this.notify();
      return;
    }
    const node = this.identity.node;
    const { ahead: _held, ...replica } = stored;
    const loaded: ReplicaState = { ...replica, node, clock: { ...stored.clock, node } };
    this.state = before.log.length > 0 ? apply(loaded, before.log, this.now()) : loaded;
    this.take([], this.now());
  }

  /**
   * Applies a batch of this room's ops with the held-back ops now within reach, keeps aside
   * those that lie ahead, and keeps the version vector from claiming any op held back.
   */
  private take(batch: readonly unknown[], now: number): boolean {
    const aheadBefore = this.ahead.size;
    const rest = this.ahead.keep(batch, now);
    const ripe = this.ahead.ripe(now);
    const before = this.state;
    let next = ripe.length + rest.length > 0 ? apply(before, ripe.concat(rest as Op[]), now) : before;
    if (this.ahead.size > 0 || ripe.length > 0) next = honestSeen(next, this.ahead.ops, new Set(ripe.map((op) => op.hlc.node)));
    // Every applied op moves the clock; a batch of known, invalid or future ops leaves it.
    const moved = next.clock !== before.clock || next.seen !== before.seen;
    if (moved) this.state = next;
    return moved || this.ahead.size !== aheadBefore;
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
    // Ops held back for lying ahead are taken here once within reach, too.
    const stopPruning = this.repeat(PRUNE_EVERY_MS, () => {
      const took = this.ahead.size > 0 && this.take([], this.now());
      if (took) this.scheduleSave();
      if (this.prunePeers() || took) this.notify();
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
    this.members.clear();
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

  /** Sends the ops in as many messages as the transport's frame needs; none when there are none. */
  private sendOps(ops: readonly Op[]): void {
    const transport = this.transport;
    if (!transport || ops.length === 0) return;
    const leaveOut = (op: Op) => console.warn(`collab: the op ${op.id} is too large for this transport and was left out`);
    for (const text of opsMessages(this.room, ops, transport.frameLimit, leaveOut)) this.sendText(text);
  }

  /** A need's answer is sent even when nothing is missing. */
  private answerNeed(ops: readonly Op[]): void {
    if (ops.length > 0) this.sendOps(ops);
    else this.send({ type: 'ops', room: this.room, ops: [] });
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
    const wire = parseWire(frame);
    const msg = wire && readMessage(wire);
    if (!msg || (msg.room !== undefined && msg.room !== this.room)) return;
    const now = this.now();
    const own = this.identity.node;

    switch (msg.type) {
      case 'hello': {
        const { node } = msg;
        if (node === own) return;
        if (!this.answer(node, msg.seen, now, false)) return;
        // Something new of the member: it is here. What it lacks has gone; now what it holds.
        this.send({ type: 'need', room: this.room, node: own, seen: this.state.seen });
        this.members.greeted(node, msg.user, now);
        this.sendPresence();
        this.notify();
        return;
      }
      case 'ops': {
        // An op of another room is not shown here, so it is not kept either.
        const mine = msg.ops.filter((op) => isObject(op) && op['room'] === this.room);
        if (!this.take(mine, now)) return;
        this.scheduleSave();
        this.notify();
        return;
      }
      case 'need':
        this.answer(msg.node ?? '', msg.seen, now, true);
        return;
      case 'presence':
        if (msg.node === own || !this.members.heard(msg, now)) return;
        this.notify();
        return;
      case 'error':
        this.status = { state: 'error', detail: msg.error };
        this.notify();
        return;
    }
  }

  /** Sends a member what its vector lacks (see `Greetings`); true when it told something new. */
  private answer(node: string, seen: VersionVector, now: number, isNeed: boolean): boolean {
    const { missing, news } = this.greetings.answer(this.state, this.room, node, seen, now);
    if (isNeed) this.answerNeed(missing);
    else this.sendOps(missing);
    return news;
  }

  setSelected(iso3: Iso3 | null): void {
    this.selected = iso3;
    this.sendPresence();
  }

  put(coll: Collection, key: string, value: unknown): void {
    const { state, op } = localOp(
      this.state,
      {
        room: this.room,
        coll,
        key,
        value,
        actor: authorText(this.identity.userId),
        actorName: authorText(this.identity.userName),
      },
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
    return this.members.prune(this.now());
  }

  /** What is stored: the replica, and the ops held back when there are any. */
  private record(): StoredRoom {
    return this.ahead.size === 0 ? this.state : { ...this.state, ahead: this.ahead.ops };
  }

  private scheduleSave(): void {
    this.saves.soon();
  }

  /** True when the stored room lacks ops or held-back ops that this copy has. */
  private async storedLacks(): Promise<boolean> {
    const stored = await this.kv.get(roomEntry(this.room));
    return (
      isStoredReplica(stored) &&
      (newerOps(stored, this.state.log).length > 0 || this.ahead.size > (Array.isArray(stored.ahead) ? stored.ahead.length : 0))
    );
  }

  /**
   * Writes now what the save timer would write later, and waits for any write under way. A
   * session that takes this one's place in the same room (leaving and joining again at once)
   * loads the room from storage: without this it could load it before the last change was
   * written, and its own next write would then drop that change.
   */
  flush(): Promise<void> {
    return this.saves.flush();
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
      await this.kv.set(entry, this.record());
      this.saves.checkLater();
    } catch (e) {
      // Not reported: the state stays in memory and the next change writes it whole again.
      console.warn('collab: the room could not be saved', e);
    }
  }
}
