// A member who turns against the room, over the real LAN relay and over memory. Without the room
// key it can still write plain frames (the access proof travels in clear); with the key it can
// send stamps that would stop a clock, ghosts, floods of long ids and colours that fetch. The
// member under attack runs a real session and sealing transport, on a clock moved by hand.

import { compareHlc, apply, emptyReplica, list, type Op } from '../../domain/collab/crdt';
import {
  ANSWER_AGAIN_MS,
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
  /** Every frame that came, as it came. */
  frames: string[] = [];
  /** How many empty "ops" messages it has heard: the answers to needs that lack nothing. */
  answers = 0;
  private opening: Promise<void> = Promise.resolve();
  private opened = false;

  constructor(readonly transport: CollabTransport) {}

  async connect(): Promise<void> {
    await this.transport.connect(
      (frame) => {
        this.frames.push(frame);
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

  /** Sends a message sealed with the key, and gives the frame, which can be sent again. */
  async sealed(msg: object): Promise<string> {
    const frame = await seal(keys.key, JSON.stringify(msg));
    this.transport.send(frame);
    return frame;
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
  ['victim', 'evil', 'fast', 'n'.repeat(MAX_NODE_LENGTH)].map((node) => [node, { ms: Number.MAX_SAFE_INTEGER, c: 0, node }]),
);

const keysIn = (s: CollabSession) => s.list('annotations').map((r) => r._key);

describe.each([memoryRig(), lanRig()].map((rig) => [rig.name, rig] as const))('a hostile member over %s', (name, rig: Rig) => {
  const skip = name === 'lan' && !relayRunnerPath();
  let time: HandTime;
  let victim: CollabSession;
  let victimLink: CollabTransport;
  let victimKv: MemoryKv;
  let h: Hostile;
  const others: CollabSession[] = [];

  const need = () => h.sealed({ type: 'need', room: ROOM, node: 'probe', seen: PAST_EVERY_OP });

  /**
   * Waits until the victim has taken everything sent before: it takes a need in order with the
   * frames ahead of it and answers it, after anything it sent for those. Clears what was heard.
   */
  async function taken(ms?: number): Promise<void> {
    const before = h.answers;
    await need();
    await until('the answer to a need', () => h.answers > before, ms);
    h.heard = [];
  }

  /** Like `taken`, giving what the victim sent before it answered. */
  async function heardBeforeTaken(): Promise<Message[]> {
    const before = h.answers;
    await need();
    await until('the answer to a need', () => h.answers > before);
    const heard = h.heard;
    h.heard = [];
    return heard.slice(0, heard.length - 1);
  }
  const typesOf = (heard: Message[]) => heard.map((m) => m['type']);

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
    victimKv = new MemoryKv();
    victim = new CollabSession(ROOM, identity, victimKv, time.clock, () => `v-${++n}`, time.repeat);
    h = new Hostile(rig.transport());
    await h.connect();
    victimLink = rig.transport();
    await victim.connect(new SealedTransport(victimLink, keys.key, () => victim.hello()));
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
    for (const other of others.splice(0)) await other.disconnect();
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

    // Anyone who has seen the access proof can write these through the relay. Only the first frame
    // of a connection, which the relay then closes, is its refusal: these change nothing.
    h.plain('{"type":"error","error":"bad room code"}');
    h.plain('{"type":"error","error":"Passphrase changed by host: \\u202ehttp://evil.example"}');
    await taken();
    expect(victim.status.state).toBe('open');
    // A newcomer's greeting is answered with what the room holds: nothing forged.
    await h.sealed(hello('late'));
    await until('the need that answers a greeting', () => h.types().includes('need'));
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

  it.skipIf(skip || !rig.blip)('gets the notes a member made while cut off to the others, and theirs to it', async () => {
    let n = 0;
    const peer = new CollabSession(ROOM, { node: 'peer', userId: 'u-p', userName: 'Pat', color: '#0a0' }, new MemoryKv(), time.clock, () => `p-${++n}`, time.repeat);
    others.push(peer);
    await peer.connect(new SealedTransport(rig.transport(), keys.key, () => peer.hello()));
    await until('both list each other', () => victim.peers.has('peer') && peer.peers.has('victim'));
    peer.put('annotations', 'before', { text: 'before' });
    await until('the first note', () => keysIn(victim).includes('before'));

    await rig.blip!(victimLink, async () => {
      victim.put('annotations', 'in-the-gap', { text: 'mine' });
      peer.put('annotations', 'while-away', { text: 'theirs' });
    });
    await until('the victim back', () => victim.connected(), 10_000);
    const all = ['before', 'in-the-gap', 'while-away'];
    await until('both hold every note', () => keysIn(victim).length === 3 && keysIn(peer).length === 3, 10_000);
    expect(keysIn(victim).sort()).toEqual(all);
    expect(keysIn(peer).sort()).toEqual(all);
  });

  it.skipIf(skip)('takes a note that lay over five minutes ahead once within reach, and its vector never claims it first', async () => {
    // A member whose clock runs 5 minutes and 2 seconds ahead of the victim's.
    const skew = 302_000;
    const first = op('fast-1', 'first', { ms: T0 + skew, c: 0, node: 'fast' });
    await h.sealed({ type: 'ops', room: ROOM, ops: [first] });
    await taken();
    expect(keysIn(victim)).toEqual([]);
    expect(JSON.parse(victim.hello()).seen).not.toHaveProperty('fast');

    // Stored meanwhile, and read again by the next session of the room (a reload).
    await victim.flush();
    const reloaded = new CollabSession(ROOM, { node: 'victim', userId: 'u-v', userName: 'Vic', color: '#abc' }, victimKv, time.clock, () => 'r-1', time.repeat);
    await reloaded.load();

    time.advance(5_000);
    const second = op('fast-2', 'second', { ms: T0 + 5_000 + skew - 3_000, c: 0, node: 'fast' });
    await h.sealed({ type: 'ops', room: ROOM, ops: [second] });
    await taken();
    expect(keysIn(victim)).toEqual(['first', 'second']);
    reloaded.receive(JSON.stringify({ type: 'ops', room: ROOM, ops: [second] }));
    expect(keysIn(reloaded)).toEqual(['first', 'second']);
  });

  it.skipIf(skip)('sends a big room to a newcomer in messages that each fit the relay', async () => {
    // Twenty documents of 200,000 characters: over 4 MB in one message, far more once sealed.
    for (let i = 0; i < 20; i++) victim.put('reports', `r${i}`, { body: `${i}`.padEnd(200_000, 'é') });
    await taken(30_000);
    await h.sealed(hello('newcomer'));
    await until('every document', () => h.heard.filter((m) => m['type'] === 'ops').flatMap((m) => m['ops'] as Op[]).length >= 20, 30_000);
    const sent = h.heard.filter((m) => m['type'] === 'ops').flatMap((m) => m['ops'] as Op[]);
    expect(sent.map((o) => o.key)).toEqual(Array.from({ length: 20 }, (_, i) => `r${i}`));
    expect(h.frames.every((f) => f.length <= 4_194_304)).toBe(true);
  }, 60_000);

  it.skipIf(skip)('keeps no op whose replica id, author or room is out of bounds', async () => {
    const at = (node: string) => ({ ms: T0, c: 0, node });
    const bad = [
      op('long-node', 'a', at('n'.repeat(MAX_NODE_LENGTH + 1))),
      { ...op('long-actor', 'b', at('evil')), actor: 'a'.repeat(201) },
      { ...op('long-name', 'c', at('evil')), actorName: 'A'.repeat(201) },
      { ...op('elsewhere', 'd', at('evil')), room: 'Another room' },
    ];
    const fine = { ...op('fine', 'e', at('n'.repeat(MAX_NODE_LENGTH))), actor: 'a'.repeat(200), actorName: 'A'.repeat(200) };
    await h.sealed({ type: 'ops', room: ROOM, ops: [...bad, fine] });
    await taken();
    expect(victim.state.log.map((o) => o.id)).toEqual(['fine']);
    expect(Object.keys(victim.state.seen)).toEqual(['n'.repeat(MAX_NODE_LENGTH)]);
  });

  it.skipIf(skip)('changes nothing a member shows for copies of earlier frames', async () => {
    victim.put('annotations', 'held', { text: 'room' });
    const greeting = await h.sealed(hello('here'));
    await h.sealed(presence('here', { color: '#0a0', selected: 'FRA', at: T0 }));
    const gone = await h.sealed(presence('gone', { at: T0 }));
    await taken();
    expect(victim.peers.get('here')).toMatchObject({ color: '#0a0', selected: 'FRA' });

    // Ten copies of the greeting: no colour or selection taken back, and no second answer.
    for (let i = 0; i < 10; i++) h.plain(greeting);
    expect(typesOf(await heardBeforeTaken())).toEqual([]);
    expect(victim.peers.get('here')).toMatchObject({ color: '#0a0', selected: 'FRA' });

    // The member that left, sent again every 50 s: dropped after its minute and never listed again.
    for (let i = 0; i < 4; i++) {
      time.advance(50_000);
      await h.sealed(presence('here', { color: '#0a0', selected: 'FRA', at: time.now }));
      h.plain(gone);
      await taken();
      if (time.now - T0 > PEER_SILENCE_MS + PRUNE_EVERY_MS) expect(victim.peers.has('gone')).toBe(false);
    }
    expect(victim.peers.has('here')).toBe(true);

    // 30 s after the last answer, a copy of the greeting may be answered once more, and only once.
    time.advance(ANSWER_AGAIN_MS);
    for (let i = 0; i < 3; i++) h.plain(greeting);
    // (Presence goes out every 15 s whatever happens.)
    expect(typesOf(await heardBeforeTaken()).filter((t) => t !== 'presence')).toEqual(['ops']);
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
