// The collaboration session on memory transports with faked timers: the greeting exchange, the
// answers to every message kind, saving, presence and pruning, and what bad input may not do.

import { MemoryHub, type MemoryTransport } from '../adapters/transports/memory';
import { apply, emptyReplica, localOp, type Op, type ReplicaState } from '../domain/collab/crdt';
import { HOSTED_FRAME_LIMIT } from '../adapters/transports/supabase';
import { ANSWER_AGAIN_MS, CollabSession, MAX_PEERS, PEER_SILENCE_MS, PRESENCE_EVERY_MS, SAVE_CHECK_MS, SAVE_DELAY_MS, UNKNOWN_COLOR } from './collab';
import type { CollabIdentity } from './collabTypes';
import type { Clock, KvStore } from './ports';

const T0 = 1_800_000_000_000;
const ROOM = 'Ops Room ';

class TestKv implements KvStore {
  readonly map = new Map<string, unknown>();
  writes: string[] = [];
  failReads = false;
  async get<T>(key: string): Promise<T | undefined> {
    if (this.failReads) throw new Error('credential store locked');
    return structuredClone(this.map.get(key)) as T | undefined;
  }
  async set(key: string, value: unknown): Promise<void> {
    this.writes.push(key);
    this.map.set(key, structuredClone(value));
  }
  async delete(key: string): Promise<void> {
    this.map.delete(key);
  }
}

/** Once slow, reads what is stored when asked and answers 50 ms later. */
class SlowReadKv extends TestKv {
  slow = false;
  override async get<T>(key: string): Promise<T | undefined> {
    const value = await super.get<T>(key);
    if (this.slow) await new Promise((resolve) => setTimeout(resolve, 50));
    return value;
  }
}

let nowMs = T0;
const clock: Clock = { now: () => new Date(nowMs) };
let ids = 0;
const newId = () => `op-${++ids}`;

const ident = (node: string, name = node.toUpperCase()): CollabIdentity => ({
  node,
  userId: `user-${node}`,
  userName: name,
  color: '#f00',
});

function session(node: string, kv: KvStore = new TestKv(), room = ROOM) {
  return new CollabSession(room, ident(node), kv, clock, newId);
}

/** A session connected to a hub, and a raw member of the same hub that plays the other side. */
async function withPeer(s: CollabSession) {
  const hub = new MemoryHub();
  const raw = hub.transport();
  const heard: Record<string, unknown>[] = [];
  await raw.connect((f) => heard.push(JSON.parse(f) as Record<string, unknown>), () => {});
  const t = hub.transport();
  await s.connect(t);
  const say = async (msg: object | string) => {
    raw.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
    await flush();
  };
  return { raw, t, heard, say, types: () => heard.map((m) => m['type']) };
}

async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

function remoteOp(node: string, key: string, value: unknown, ms = T0 - 1000, room = ROOM): Op {
  return { id: `${node}-${key}-${ms}`, hlc: { ms, c: 0, node }, room, coll: 'annotations', key, value, actor: 'u', actorName: 'U' };
}

beforeEach(() => {
  nowMs = T0;
  ids = 0;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
});
afterEach(() => vi.useRealTimers());

describe('load', () => {
  it('takes over a room stored under another replica id and stamps new ops with its own', async () => {
    const kv = new TestKv();
    let stored = emptyReplica('old-node');
    stored = localOp(stored, { room: ROOM, coll: 'comments', key: 'c1', value: { text: 'hi' }, actor: 'u', actorName: 'U' }, T0 - 5000, newId).state;
    await kv.set(`collab:${ROOM}`, stored);
    const s = session('new-node', kv);
    const notified = vi.fn();
    s.subscribe(notified);
    await s.load();
    expect(notified).toHaveBeenCalledTimes(1);
    expect(s.state.node).toBe('new-node');
    expect(s.state.clock).toEqual({ ...stored.clock, node: 'new-node' });
    expect(s.state.log).toEqual(stored.log);
    expect(s.state.seen).toEqual(stored.seen);
    s.put('comments', 'c2', { text: 'mine' });
    expect(s.state.log.at(-1)!.hlc.node).toBe('new-node');
    expect(s.list('comments').map((r) => r._key)).toEqual(['c1', 'c2']);
  });

  it('uses the room name exactly as entered, and notifies even when nothing is stored', async () => {
    const kv = new TestKv();
    await kv.set('collab:ops room', { bogus: true });
    const s = session('n', kv);
    const notified = vi.fn();
    s.subscribe(notified);
    await s.load();
    expect(notified).toHaveBeenCalledTimes(1);
    expect(s.state.log).toEqual([]);
    s.put('annotations', 'a', { x: 1 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect([...kv.map.keys()].sort()).toEqual(['collab:Ops Room ', 'collab:ops room']);
  });

  it('keeps changes made before the stored room arrived', async () => {
    const kv = new TestKv();
    const stored = apply(emptyReplica('x'), [remoteOp('x', 'stored', { v: 1 })], T0);
    await kv.set(`collab:${ROOM}`, stored);
    const s = session('n', kv);
    s.put('annotations', 'early', { v: 2 });
    await s.load();
    expect(s.list('annotations').map((r) => r._key).sort()).toEqual(['early', 'stored']);
  });
});

describe('an unreadable store', () => {
  it('never overwrites the stored room, and merges it once it can be read again', async () => {
    const kv = new TestKv();
    const stored = apply(emptyReplica('x'), [remoteOp('x', 'precious', { v: 1 })], T0);
    await kv.set(`collab:${ROOM}`, stored);
    kv.writes = [];
    kv.failReads = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = session('n', kv);
    await s.load();
    s.put('annotations', 'new', { v: 2 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toEqual([]);
    kv.failReads = false;
    s.put('annotations', 'newer', { v: 3 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toEqual([`collab:${ROOM}`]);
    const saved = kv.map.get(`collab:${ROOM}`) as ReplicaState;
    expect(Object.keys(saved.docs.annotations).sort()).toEqual(['new', 'newer', 'precious']);
    warn.mockRestore();
  });
});

describe('the greeting exchange', () => {
  it('answers a greeting with the missing ops, a need with its own vector, a grey entry and presence', async () => {
    const s = session('b');
    s.put('annotations', 'k1', { v: 1 });
    const { say, heard, types } = await withPeer(s);
    heard.length = 0;
    await say({ type: 'hello', code: '', room: ROOM, node: 'a', user: 'Ann', seen: {} });
    expect(types()).toEqual(['ops', 'need', 'presence']);
    expect((heard[0]!['ops'] as Op[]).map((o) => o.key)).toEqual(['k1']);
    expect(heard[1]).toEqual({ type: 'need', room: ROOM, node: 'b', seen: s.state.seen });
    expect(s.peers.get('a')).toEqual({ node: 'a', user: 'Ann', color: UNKNOWN_COLOR, selected: null, at: T0 });

    // Its presence replaces the grey entry, heard at this member's own time whatever it claims.
    nowMs = T0 + 3;
    await say({ type: 'presence', room: ROOM, node: 'a', user: 'Ann', color: '#0f0', selected: 'FRA', at: T0 + 5 });
    expect(s.peers.get('a')).toMatchObject({ color: '#0f0', selected: 'FRA', at: T0 + 3 });
    // The same greeting again tells nothing new: what was sent is not sent again, and the entry stays.
    heard.length = 0;
    await say({ type: 'hello', code: '', room: ROOM, node: 'a', user: 'Ann', seen: {} });
    expect(types()).toEqual([]);
    // Back with a note of its own: answered in full, its entry kept as it was.
    s.put('annotations', 'k2', { v: 2 });
    await flush();
    heard.length = 0;
    await say({ type: 'hello', code: '', room: ROOM, node: 'a', user: 'Ann', seen: { a: { ms: T0, c: 0, node: 'a' } } });
    expect(types()).toEqual(['ops', 'need', 'presence']);
    expect((heard[0]!['ops'] as Op[]).map((o) => o.key)).toEqual(['k1', 'k2']);
    expect(s.peers.get('a')).toMatchObject({ color: '#0f0', selected: 'FRA' });
  });

  it('sends no ops to a greeter that has everything, but still a need and presence', async () => {
    const s = session('b');
    s.put('annotations', 'k1', { v: 1 });
    const { say, heard, types } = await withPeer(s);
    heard.length = 0;
    await say({ type: 'hello', code: '', room: ROOM, node: 'a', user: 'Ann', seen: s.state.seen });
    expect(types()).toEqual(['need', 'presence']);
  });

  it('sends a greeting that tells nothing new only what changed since, and all again after 30 s', async () => {
    const s = session('b');
    s.put('annotations', 'k1', { v: 1 });
    const { say, heard, types } = await withPeer(s);
    const greeting = { type: 'hello', code: '', room: ROOM, node: 'a', user: 'Ann', seen: {} };
    await say(greeting);
    s.put('annotations', 'k2', { v: 2 });
    await flush();
    heard.length = 0;
    await say(greeting);
    expect((heard[0]!['ops'] as Op[]).map((o) => o.key)).toEqual(['k2']);
    nowMs = T0 + ANSWER_AGAIN_MS;
    heard.length = 0;
    await say(greeting);
    expect(types()).toEqual(['ops']);
    expect((heard[0]!['ops'] as Op[]).map((o) => o.key)).toEqual(['k1', 'k2']);
  });
});

describe('answers split to the frame', () => {
  it('sends an answer in messages that each fit, in stamp order, and leaves out an op too large alone', async () => {
    const s = session('b');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const big = (i: number) => ({ body: `${i}`.padEnd(100_000, 'é') });
    for (let i = 0; i < 5; i++) s.put('reports', `r${i}`, big(i));
    // Within the value limit, but 524,288 bytes of UTF-8: over the hosted service's frame alone.
    s.put('reports', 'huge', { body: 'é'.repeat(262_000) });
    s.put('reports', 'last', { body: 'small' });
    const hub = new MemoryHub();
    const raw = hub.transport('supabase', HOSTED_FRAME_LIMIT);
    const heard: string[] = [];
    await raw.connect((f) => heard.push(f), () => {});
    await s.connect(hub.transport('supabase', HOSTED_FRAME_LIMIT));
    heard.length = 0;
    raw.send(JSON.stringify({ type: 'need', room: ROOM, node: 'a', seen: {} }));
    await flush();
    expect(heard.length).toBeGreaterThan(1);
    expect(heard.every((f) => new TextEncoder().encode(f).length <= HOSTED_FRAME_LIMIT)).toBe(true);
    const keys = heard.flatMap((f) => (JSON.parse(f) as { ops: Op[] }).ops.map((o) => o.key));
    expect(keys).toEqual(['r0', 'r1', 'r2', 'r3', 'r4', 'last']);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]![0]).toMatch(/^collab: the op op-\d+ is too large for this transport and was left out$/);
    warn.mockRestore();
  });
});

describe('receiving', () => {
  it('answers a need with an ops message, even an empty one', async () => {
    const s = session('b');
    const { say, heard } = await withPeer(s);
    heard.length = 0;
    await say({ type: 'need', room: ROOM, node: 'a', seen: {} });
    expect(heard).toEqual([{ type: 'ops', room: ROOM, ops: [] }]);
    s.put('annotations', 'k', 1);
    heard.length = 0;
    await say({ type: 'need', room: ROOM, node: 'a' });
    expect((heard[0]!['ops'] as Op[]).map((o) => o.key)).toEqual(['k']);
  });

  it('applies new ops once: a repeat causes no write and no notification', async () => {
    const kv = new TestKv();
    const s = session('b', kv);
    const { say } = await withPeer(s);
    const notified = vi.fn();
    s.subscribe(notified);
    const msg = { type: 'ops', room: ROOM, ops: [remoteOp('a', 'k', { v: 1 })] };
    await say(msg);
    expect(notified).toHaveBeenCalledTimes(1);
    await say(msg);
    expect(notified).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toHaveLength(1);
    await say(msg);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toHaveLength(1);
    expect(s.list('annotations')).toHaveLength(1);
  });

  it('writes and shows one replaced document in a room of 2,000 documents', async () => {
    const kv = new TestKv();
    const s = session('b', kv);
    const many = Array.from({ length: 2000 }, (_, i) => remoteOp('a', `k${i}`, { i }));
    const { say } = await withPeer(s);
    await say({ type: 'ops', room: ROOM, ops: many });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    const notified = vi.fn();
    s.subscribe(notified);
    await say({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'k7', { i: 'new' }, T0 - 10)] });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(notified).toHaveBeenCalledTimes(1);
    expect(kv.writes).toHaveLength(2);
    expect(s.list('annotations').find((r) => r._key === 'k7')).toMatchObject({ i: 'new' });
  });

  it('ignores other rooms and its own node, and shows the relay error until the next status', async () => {
    const s = session('b');
    const { say, heard, t } = await withPeer(s);
    const notified = vi.fn();
    s.subscribe(notified);
    heard.length = 0;
    await say({ type: 'hello', code: '', room: 'ops room', node: 'a', user: 'x', seen: {} });
    await say({ type: 'ops', room: 'Ops Room', ops: [remoteOp('a', 'k', 1)] });
    await say({ type: 'hello', code: '', room: ROOM, node: 'b', user: 'me', seen: {} });
    await say({ type: 'presence', room: ROOM, node: 'b', user: 'me', color: '#fff', selected: null, at: T0 });
    expect(heard).toEqual([]);
    expect(notified).not.toHaveBeenCalled();
    expect(s.peers.size).toBe(0);

    await say('{"type":"error","error":"bad room code"}');
    expect(s.status).toEqual({ state: 'error', detail: 'bad room code' });
    expect(s.connected()).toBe(false);
    (t as MemoryTransport).report({ state: 'open', detail: 'again' });
    expect(s.connected()).toBe(true);
  });

  it('drops bad input and keeps working', async () => {
    const s = session('b');
    const { say } = await withPeer(s);
    const before = s.state;
    const huge = 'x'.repeat(262_145);
    for (const frame of [
      'not json',
      '[1,2]',
      '{"type":"ops","room":"Ops Room ","ops":{}}',
      '{"type":"ops","room":"Ops Room "}',
      JSON.stringify({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'future', 1, T0 + 300_001)] }),
      JSON.stringify({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'big', huge)] }),
      JSON.stringify({ type: 'ops', room: ROOM, ops: [null, 3, 'x', { id: 1 }] }),
      JSON.stringify({ type: 'hello', room: ROOM, node: 42, seen: 'all' }),
      JSON.stringify({ type: 'presence', room: ROOM, node: 'p', at: 'now' }),
      JSON.stringify({ type: 'presence', room: ROOM, node: 'p', at: null }),
      JSON.stringify({ type: 'knock' }),
    ]) {
      await say(frame);
    }
    expect(s.state).toBe(before);
    expect(s.peers.size).toBe(0);
    await say({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'fine', 1)] });
    expect(s.list('annotations').map((r) => r._key)).toEqual(['fine']);
    // The future op is welcome once it is within five minutes.
    nowMs = T0 + 1;
    await say({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'future', 1, T0 + 300_001)] });
    expect(s.list('annotations').map((r) => r._key)).toEqual(['fine', 'future']);
  });

  it('keeps the transport delivering when handling a frame throws, and says why', async () => {
    const s = session('b');
    const { t } = await withPeer(s);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const receive = vi.spyOn(s, 'receive').mockImplementationOnce(() => {
      throw new Error('handler failed');
    });
    // The memory transport hands frames straight to its receiver, unguarded, as a socket does.
    expect(() => t.deliver(JSON.stringify({ type: 'need', room: ROOM, seen: {} }))).not.toThrow();
    expect(warn).toHaveBeenCalledWith('collab: a frame failed in its receiver', expect.any(Error));
    receive.mockRestore();
    t.deliver(JSON.stringify({ type: 'ops', room: ROOM, ops: [remoteOp('a', 'after', 1)] }));
    expect(s.list('annotations').map((r) => r._key)).toEqual(['after']);
    warn.mockRestore();
  });

  it('bounds a flood of presence from invented members', async () => {
    const s = session('b');
    const { say } = await withPeer(s);
    for (let i = 0; i < MAX_PEERS + 50; i++) {
      await say({ type: 'presence', room: ROOM, node: `n${i}`, user: 'u'.repeat(10_000), color: '#fff', selected: null, at: T0 });
    }
    expect(s.peers.size).toBe(MAX_PEERS);
    const last = `n${MAX_PEERS + 49}`;
    expect(s.peers.get(last)!.user.length).toBeLessThanOrEqual(200);
    // A known member still updates.
    await say({ type: 'presence', room: ROOM, node: last, user: 'Ann', color: '#0f0', selected: 'DEU', at: T0 + 1 });
    expect(s.peers.get(last)).toMatchObject({ user: 'Ann', selected: 'DEU' });
  });
});

describe('saving, presence and pruning', () => {
  it('writes once, 400 ms after the last of several changes, and the offline room sends nothing', async () => {
    const kv = new TestKv();
    const s = new CollabSession('private', ident('local'), kv, clock, newId);
    s.put('annotations', 'a', 1);
    await vi.advanceTimersByTimeAsync(300);
    s.put('annotations', 'b', 2);
    await vi.advanceTimersByTimeAsync(399);
    expect(kv.writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(kv.writes).toEqual(['collab:private']);
    expect(s.status).toEqual({ state: 'closed' });
  });

  it('fires a running save timer after disconnect', async () => {
    const kv = new TestKv();
    const s = session('b', kv);
    await withPeer(s);
    s.put('annotations', 'a', 1);
    await s.disconnect();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toHaveLength(1);
  });

  it('flush writes a waiting change at once, so a session that takes its place loads it', async () => {
    const kv = new TestKv();
    const s = session('b', kv);
    await withPeer(s);
    s.put('annotations', 'a', 1);
    await s.disconnect();
    await s.flush();
    expect(kv.writes).toEqual(['collab:' + ROOM]);
    const next = session('b', kv);
    await next.load();
    expect(next.list('annotations').map((r) => r._key)).toEqual(['a']);
    // The timer that flush replaced does not write a second time.
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(kv.writes).toHaveLength(1);
  });

  it('two sessions of one stored room keep each other\'s notes and deletes, and their clocks', async () => {
    // Two windows' offline rooms: the same entry, the same replica id, loaded before either wrote.
    const kv = new TestKv();
    const [a, b] = [session('local', kv), session('local', kv)];
    await a.load();
    await b.load();
    const keys = () => Object.entries((kv.map.get(`collab:${ROOM}`) as ReplicaState).docs.annotations)
      .filter(([, d]) => d.value !== null)
      .map(([k]) => k)
      .sort();
    a.put('annotations', 'from-a', { v: 1 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    const notified = vi.fn();
    b.subscribe(notified);
    b.put('annotations', 'from-b', { v: 2 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(keys()).toEqual(['from-a', 'from-b']);
    // b shows what it took in, and its next stamp lies past a's.
    expect(notified).toHaveBeenCalledTimes(2);
    expect(b.list('annotations').map((r) => r._key).sort()).toEqual(['from-a', 'from-b']);
    nowMs -= 5_000; // the two stamps so far share one millisecond; the clock going back changes nothing
    b.put('annotations', 'from-a', null);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    a.put('annotations', 'later-a', { v: 3 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(keys()).toEqual(['from-b', 'later-a']);
    expect(a.list('annotations').map((r) => r._key).sort()).toEqual(['from-b', 'later-a']);
  });

  it('writes again when another window\'s write overtook its own, so neither window\'s note is lost', async () => {
    // Both saves fall due at once, and a read takes a while: each window reads the room before
    // the other has written.
    const kv = new SlowReadKv();
    const [a, b] = [session('local', kv), session('local', kv)];
    await a.load();
    await b.load();
    kv.slow = true;
    const keys = () => Object.keys((kv.map.get(`collab:${ROOM}`) as ReplicaState).docs.annotations).sort();
    a.put('annotations', 'from-a', { v: 1 });
    b.put('annotations', 'from-b', { v: 2 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await vi.advanceTimersByTimeAsync(SAVE_CHECK_MS * 2);
    expect(keys()).toEqual(['from-a', 'from-b']);
    // Once both are stored, the checks find nothing missing and nothing more is written.
    const writes = kv.writes.length;
    await vi.advanceTimersByTimeAsync(SAVE_CHECK_MS * 3);
    expect(kv.writes.length).toBe(writes);
  });

  it('sends presence every 15 s while connected and at each change of selection', async () => {
    const s = session('b');
    const { heard, types } = await withPeer(s);
    heard.length = 0;
    await vi.advanceTimersByTimeAsync(PRESENCE_EVERY_MS * 2);
    expect(types()).toEqual(['presence', 'presence']);
    s.setSelected('FRA' as never);
    await flush();
    expect(heard.at(-1)).toEqual({ type: 'presence', room: ROOM, node: 'b', user: 'B', color: '#f00', selected: 'FRA', at: T0 });
    await s.disconnect();
    heard.length = 0;
    await vi.advanceTimersByTimeAsync(PRESENCE_EVERY_MS * 2);
    expect(heard).toEqual([]);
  });

  it('prunes members silent for more than 60 s, and disconnect forgets them all', async () => {
    const s = session('b');
    const { say } = await withPeer(s);
    const heardAt = async (node: string, at: number) => {
      nowMs = at;
      await say({ type: 'presence', room: ROOM, node, user: node, color: '#fff', selected: null, at: T0 });
    };
    await heardAt('old', T0 - 61_000);
    await heardAt('edge', T0 - PEER_SILENCE_MS);
    await heardAt('new', T0 - 59_000);
    nowMs = T0;
    s.prunePeers();
    expect([...s.peers.keys()].sort()).toEqual(['edge', 'new']);
    const notified = vi.fn();
    s.subscribe(notified);
    await s.disconnect();
    expect(s.peers.size).toBe(0);
    expect(s.status).toEqual({ state: 'closed' });
    expect(notified).toHaveBeenCalled();
  });

  it('sends nothing for a change past the limits, and leaves its document as it was', async () => {
    const s = session('b');
    const { heard } = await withPeer(s);
    s.put('annotations', 'k', 1);
    await flush();
    heard.length = 0;
    s.put('annotations', 'k', 'x'.repeat(262_145));
    await flush();
    expect(heard).toEqual([]);
    expect(s.list('annotations')[0]).toMatchObject({ _key: 'k' });
  });
});
