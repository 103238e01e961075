// A member who turns against the room, over the real LAN relay and over memory. Without the room
// key it can still write plain frames (the access proof travels in clear); with the key it can
// send stamps that would stop a clock, ghosts, floods of long ids and colours that fetch. The
// member under attack runs a real session and sealing transport, on a clock moved by hand.

import { compareHlc, apply, emptyReplica, list, type Op } from '../../domain/collab/crdt';
import {
  CollabSession,
  MAX_NODE_LENGTH,
  MAX_PEERS,
  PEER_SILENCE_MS,
  PRUNE_EVERY_MS,
  UNKNOWN_COLOR,
  type Repeat,
} from '../../services/collab';
import type { Clock, CollabTransport } from '../../services/ports';
import { deriveRoomKeys, open, seal, type RoomKeys } from '../../services/roomCrypto';
import { MemoryKv } from '../kv';
import { SealedTransport } from './sealed';
import { lanRig, memoryRig, relayRunnerPath, until, type Rig } from './testing/rigs';

// The real relay runs with sanitizers: give it time.
vi.setConfig({ testTimeout: 20_000 });

const ROOM = 'Harbour watch';
const T0 = 1_800_000_000_000;

let keys: RoomKeys;
beforeAll(async () => {
  keys = await deriveRoomKeys(ROOM, 'KMNP-QRST-VWXY-Z234-5678', 1000);
});

/** The attacked member's time: its clock and its repeating jobs, moved on only by the test. */
class HandTime {
  now = T0;
  private jobs: Array<{ every: number; next: number; job: () => void }> = [];
  readonly clock: Clock = { now: () => new Date(this.now) };
  readonly repeat: Repeat = (every, job) => {
    const entry = { every, next: this.now + every, job };
    this.jobs.push(entry);
    return () => {
      this.jobs = this.jobs.filter((j) => j !== entry);
    };
  };

  /** Moves on by `ms`, running every job at each of its times on the way, earliest first. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = this.jobs.filter((j) => j.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      this.now = due.next;
      due.next += due.every;
      due.job();
    }
    this.now = end;
  }
}

type Message = Record<string, unknown>;

/** The other end: a bare member of the room that writes what it likes and reads what it can open. */
class Hostile {
  /** Every message of the room that opened with the key, in order of arrival. */
  heard: Message[] = [];
  /** How many empty "ops" messages it has heard: the answers to needs that lack nothing. */
  answers = 0;
  private opening: Promise<void> = Promise.resolve();
  private opened = false;

  constructor(readonly transport: CollabTransport) {}

  async connect(): Promise<void> {
    await this.transport.connect(
      (frame) => {
        this.opening = this.opening.then(async () => {
          const text = await open(keys.key, frame);
          if (text === undefined) return;
          const msg = JSON.parse(text) as Message;
          if (msg['type'] === 'ops' && Array.isArray(msg['ops']) && msg['ops'].length === 0) this.answers += 1;
          this.heard.push(msg);
        });
      },
      (s) => (this.opened ||= s.state === 'open'),
    );
    await until('hostile open', () => this.opened);
  }

  plain(frame: string): void {
    this.transport.send(frame);
  }

  async sealed(msg: object): Promise<void> {
    this.transport.send(await seal(keys.key, JSON.stringify(msg)));
  }

  types(): unknown[] {
    return this.heard.map((m) => m['type']);
  }
}

const presence = (node: string, extra: object = {}) => ({
  type: 'presence',
  room: ROOM,
  node,
  user: node,
  color: '#0a0',
  selected: null,
  at: T0,
  ...extra,
});
const hello = (node: string) => ({ type: 'hello', code: '', room: ROOM, node, user: node, seen: {} });

function op(id: string, key: string, hlc: Op['hlc'], value: unknown = { text: id }): Op {
  return { id, hlc, room: ROOM, coll: 'annotations', key, value, actor: 'x', actorName: 'X' };
}

/** A version vector past every op of this suite's replicas: a need with it is answered empty. */
const PAST_EVERY_OP = Object.fromEntries(
  ['victim', 'evil', 'fast'].map((node) => [node, { ms: Number.MAX_SAFE_INTEGER, c: 0, node }]),
);

const keysIn = (s: CollabSession) => s.list('annotations').map((r) => r._key);

describe.each([memoryRig(), lanRig()].map((rig) => [rig.name, rig] as const))('a hostile member over %s', (name, rig: Rig) => {
  const skip = name === 'lan' && !relayRunnerPath();
  let time: HandTime;
  let victim: CollabSession;
  let h: Hostile;

  const need = () => h.sealed({ type: 'need', room: ROOM, node: 'probe', seen: PAST_EVERY_OP });

  /**
   * Waits until the victim has taken everything sent before: it takes a need in order with the
   * frames ahead of it and answers it, after anything it sent for those. Clears what was heard.
   */
  async function taken(): Promise<void> {
    const before = h.answers;
    await need();
    await until('the answer to a need', () => h.answers > before);
    h.heard = [];
  }

  // One relay serves every case: it keeps no history, and each case's members leave before the next.
  beforeAll(async () => {
    if (!skip) await rig.setup(keys.proof);
  });
  afterAll(async () => {
    if (!skip) await rig.teardown();
  });

  beforeEach(async () => {
    if (skip) return;
    time = new HandTime();
    const identity = { node: 'victim', userId: 'u-v', userName: 'Vic', color: '#abc' };
    let n = 0;
    victim = new CollabSession(ROOM, identity, new MemoryKv(), time.clock, () => `v-${++n}`, time.repeat);
    h = new Hostile(rig.transport());
    await h.connect();
    await victim.connect(new SealedTransport(rig.transport(), keys.key, () => victim.hello()));
    await until('victim open', () => victim.connected());
    // On the LAN "open" means the access check went out, not that the relay has read it: the
    // victim sends its presence until the hostile hears one, which shows that both have joined.
    // (Presence, not needs: an answer to a need sent now could arrive during a later case.)
    for (let round = 0; !h.types().includes('presence'); round++) {
      if (round > 200) throw new Error('the hostile never heard the victim');
      victim.setSelected(null);
      await new Promise((r) => setTimeout(r, 25));
    }
    await taken();
  });

  afterEach(async () => {
    if (skip) return;
    await victim.disconnect();
    await h.transport.close();
  });

  it.skipIf(skip)('takes nothing from a plain frame but the relay error, and only as its status', async () => {
    const forged = op('forged-1', 'r1', { ms: T0, c: 0, node: 'evil' }, { title: 'FORGED: Germany: Critical (99)' });
    const room = JSON.stringify(ROOM);
    h.plain(`{"type":"error","type":"ops","room":${room},"ops":[${JSON.stringify(forged)}]}`);
    h.plain(`{"type":"error","type":"presence","room":${room},"node":"ghost","user":"Ghost","color":"#f00","selected":null,"at":${T0}}`);
    h.plain(`{"type":"error","error":"bad room code","type":"hello","room":${room},"node":"ghost","user":"G","seen":{}}`);
    await taken();
    expect(keysIn(victim)).toEqual([]);
    expect([...victim.peers.keys()]).toEqual([]);
    expect(victim.status.state).toBe('open');

    h.plain('{"type":"error","error":"bad room code"}');
    await taken();
    expect(victim.status).toEqual({ state: 'error', detail: 'bad room code' });
    // A newcomer's greeting is answered with what the room holds: nothing forged.
    await h.sealed(hello('late'));
    await until('greeting back', () => h.types().includes('hello'));
    expect(h.types()).not.toContain('ops');
  });

  it.skipIf(skip)('lets a silent member drop out a few seconds after its minute, with nothing else happening', async () => {
    await h.sealed(presence('quiet'));
    await taken();
    const notified = vi.fn();
    victim.subscribe(notified);
    time.advance(PEER_SILENCE_MS);
    expect(victim.peers.has('quiet')).toBe(true);
    time.advance(PRUNE_EVERY_MS);
    expect(victim.peers.has('quiet')).toBe(false);
    expect(notified).toHaveBeenCalled();
  });

  it.skipIf(skip)('refuses a stamp that would stop its clock, so a delete after it is kept', async () => {
    const stopper = op('stop', 'x', { ms: T0 + 299_000, c: 2 ** 53, node: 'evil' });
    // A peer whose clock runs four minutes ahead and has counted far: still a sane clock.
    const skewed = op('skew', 'y', { ms: T0 + 240_000, c: 100_000, node: 'fast' });
    await h.sealed({ type: 'ops', room: ROOM, ops: [stopper, skewed] });
    await taken();
    expect(keysIn(victim)).toEqual(['y']);

    victim.put('annotations', 'mine', { text: 'note' });
    victim.put('annotations', 'mine', null);
    expect(keysIn(victim)).toEqual(['y']);
    await taken();
    // A member catching up receives the note and its delete, the delete stamped after it.
    await h.sealed(hello('late'));
    await until('catch-up', () => h.types().includes('ops'));
    const ops = h.heard.find((m) => m['type'] === 'ops')!['ops'] as Op[];
    const mine = ops.filter((o) => o.key === 'mine');
    expect(mine.map((o) => o.value ?? null)).toEqual([{ text: 'note' }, null]);
    expect(compareHlc(mine[1]!.hlc, mine[0]!.hlc)).toBeGreaterThan(0);
    expect(list(apply(emptyReplica('late'), ops, T0), 'annotations').map((r) => r._key)).toEqual(['y']);
  });

  it.skipIf(skip)('lets ghosts that claim a far future go once silent, so a real member is listed an hour later', async () => {
    for (let i = 0; i < MAX_PEERS; i++) await h.sealed(presence(`ghost-${i}`, { at: 1e300 }));
    await taken();
    expect(victim.peers.size).toBe(MAX_PEERS);
    time.advance(3_600_000);
    await h.sealed(presence('real', { at: time.now }));
    await taken();
    expect([...victim.peers.keys()]).toEqual(['real']);
  });

  it.skipIf(skip)('makes room in a full table by letting go of the member heard from longest ago', async () => {
    await h.sealed(presence('first'));
    await taken();
    time.advance(1000);
    for (let i = 1; i < MAX_PEERS; i++) await h.sealed(presence(`m-${i}`));
    await taken();
    time.advance(1000);
    await h.sealed(presence('newcomer'));
    await taken();
    expect(victim.peers.size).toBe(MAX_PEERS);
    expect(victim.peers.has('newcomer')).toBe(true);
    expect(victim.peers.has('first')).toBe(false);
  });

  it.skipIf(skip)('takes no member from an overlong id and answers none of its greetings', async () => {
    for (let i = 0; i < 30; i++) await h.sealed(hello(`${i}:${'n'.repeat(10_000)}`));
    await h.sealed(presence('p'.repeat(MAX_NODE_LENGTH + 1)));
    await h.sealed(presence('q'.repeat(MAX_NODE_LENGTH)));
    await taken();
    expect([...victim.peers.keys()]).toEqual(['q'.repeat(MAX_NODE_LENGTH)]);
    expect(h.types()).toEqual([]);
  });

  it.skipIf(skip)('forgets a greeted member that dropped out, so it is greeted back when it returns', async () => {
    await h.sealed(hello('back'));
    await until('greeting back', () => h.types().includes('hello'));
    await taken();
    await h.sealed(hello('back'));
    await taken();
    time.advance(PEER_SILENCE_MS + PRUNE_EVERY_MS);
    expect(victim.peers.has('back')).toBe(false);
    h.heard = [];
    await h.sealed(hello('back'));
    await until('greeting back after the silence', () => h.types().includes('hello'));
  });

  it.skipIf(skip)('shows the default colour for anything but a colour', async () => {
    const colours: Array<[string, string]> = [
      ['url("https://tracker.example/track.png")', UNKNOWN_COLOR],
      ['red;background:url(https://tracker.example/t.png)', UNKNOWN_COLOR],
      ['image-set("https://tracker.example/t.png" 1x)', UNKNOWN_COLOR],
      ['#12ab9f', '#12ab9f'],
      ['rgb(12, 200, 7)', 'rgb(12, 200, 7)'],
      ['hsl(120deg 50% 40%)', 'hsl(120deg 50% 40%)'],
      ['teal', 'teal'],
    ];
    for (const [i, [color]] of colours.entries()) await h.sealed(presence(`c${i}`, { color }));
    await taken();
    expect(colours.map((_, i) => victim.peers.get(`c${i}`)?.color)).toEqual(colours.map(([, shown]) => shown));
  });
});
