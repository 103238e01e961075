// Sessions converging over every transport, sealed with the room key: two members, three with
// one leaving and coming back while the others change things, a late joiner whose greeting
// brings everyone what they lack, and an outside member catching up with a need.

import { CollabSession } from '../../services/collab';
import type { CollabIdentity } from '../../services/collabTypes';
import type { Clock, KvStore } from '../../services/ports';
import { deriveRoomKeys, open, seal, type RoomKeys } from '../../services/roomCrypto';
import type { Op } from '../../domain/collab/crdt';
import { MemoryKv } from '../kv';
import { SealedTransport } from './sealed';
import { LanTransport } from './lan';
import { relayHello } from './frames';
import { allRigs, nodeSocket, relayRunnerPath, RelayProcess, until, type Rig } from './testing/rigs';

// The real relay runs with sanitizers and the hosted stand-in behind its client: give them time.
vi.setConfig({ testTimeout: 20_000 });

const ROOM = 'Harbour watch';
const clock: Clock = { now: () => new Date() };
let seq = 0;
const newId = () => `id-${++seq}-${Math.random().toString(36).slice(2)}`;

let keys: RoomKeys;
beforeAll(async () => {
  keys = await deriveRoomKeys(ROOM, 'KMNP-QRST-VWXY-Z234-5678', 1000);
});

const keysOf = (s: CollabSession) => s.list('annotations').map((r) => r._key).sort();

describe.each(allRigs().map((rig) => [rig.name, rig] as const))('sessions converge over %s', (name, rig: Rig) => {
  const skip = name === 'lan' && !relayRunnerPath();
  const sessions: CollabSession[] = [];

  beforeEach(async () => {
    if (!skip) await rig.setup(keys.proof);
  });
  afterEach(async () => {
    for (const s of sessions.splice(0)) await s.disconnect();
    await rig.teardown();
  });

  function member(node: string, kv: KvStore = new MemoryKv()): CollabSession {
    const identity: CollabIdentity = { node, userId: `u-${node}`, userName: node, color: '#abc' };
    const s = new CollabSession(ROOM, identity, kv, clock, newId);
    sessions.push(s);
    return s;
  }

  async function join(s: CollabSession) {
    await s.connect(new SealedTransport(rig.transport(), keys.key, () => s.hello()));
    await until(`${s.identity.node} open`, () => s.connected());
  }

  const converged = (members: CollabSession[], expected: string[]) =>
    until(`convergence on ${expected.join(',')}`, () => members.every((s) => keysOf(s).join() === expected.join()), 8000);

  it.skipIf(skip)('two members exchange what each made before and after connecting', async () => {
    const a = member('a');
    const b = member('b');
    a.put('annotations', 'a1', { text: 'from a' });
    b.put('annotations', 'b1', { text: 'from b' });
    await join(a);
    await join(b);
    await converged([a, b], ['a1', 'b1']);
    b.put('annotations', 'b2', { text: 'live' });
    a.put('annotations', 'a1', null);
    await converged([a, b], ['b1', 'b2']);
    expect(a.list('annotations')).toEqual(b.list('annotations'));
    await until('presence', () => a.peers.has('b') && b.peers.has('a'));
  });

  it.skipIf(skip)('three members converge after one leaves and returns, with a late joiner', async () => {
    const [a, b, c] = [member('a'), member('b'), member('c')];
    for (const s of [a, b, c]) await join(s);
    a.put('annotations', 'a1', 1);
    await converged([a, b, c], ['a1']);

    await c.disconnect();
    a.put('annotations', 'a2', 2);
    c.put('annotations', 'c1', 3);
    await join(c);
    // C's greeting brings it what it lacks; the others greeted C before, so they learn of C's
    // change only when someone greets anew.
    await converged([c], ['a1', 'a2', 'c1']);
    const d = member('d');
    await join(d);
    await converged([a, b, c, d], ['a1', 'a2', 'c1']);
    const lists = [a, b, c, d].map((s) => JSON.stringify(s.list('annotations')));
    expect(new Set(lists).size).toBe(1);
  });

  it.skipIf(skip)('answers a need from an outside member with every op of the room', async () => {
    const a = member('a');
    a.put('annotations', 'x', 1);
    a.put('comments', 'y', 2);
    await join(a);
    const got: string[] = [];
    const outsider = rig.transport();
    let opened = false;
    await outsider.connect(
      (f) => void open(keys.key, f).then((t) => t && got.push(t)),
      (s) => (opened ||= s.state === 'open'),
    );
    await until('outsider open', () => opened);
    outsider.send(await seal(keys.key, JSON.stringify({ type: 'need', room: ROOM, node: 'z', seen: {} })));
    await until('ops answer', () => got.some((t) => JSON.parse(t).type === 'ops'), 5000);
    const answer = got.map((t) => JSON.parse(t) as { type: string; ops?: Op[] }).find((m) => m.type === 'ops')!;
    expect(answer.ops!.map((o) => o.key).sort()).toEqual(['x', 'y']);
    await outsider.close();
  });
});

describe('a member with the wrong passphrase on the LAN', () => {
  it.skipIf(!relayRunnerPath())('sees "bad room code" from the relay, and tries again a second later', async () => {
    const relay = await RelayProcess.start(keys.proof);
    const wrong = await deriveRoomKeys(ROOM, 'KMNP-QRST-VWXY-Z234-5679', 1000);
    const identity: CollabIdentity = { node: 'w', userId: 'u', userName: 'W', color: '#abc' };
    const s = new CollabSession(ROOM, identity, new MemoryKv(), clock, newId);
    const seen: string[] = [];
    s.subscribe(() => seen.push(s.status.state + (s.status.detail === 'bad room code' ? ':bad room code' : '')));
    await s.connect(new SealedTransport(new LanTransport(relay.url, () => relayHello(wrong.proof), nodeSocket), wrong.key, () => s.hello()));
    await until('two refusals', () => seen.filter((x) => x === 'error:bad room code').length >= 2, 10_000);
    const first = seen.indexOf('error:bad room code');
    expect(seen.slice(first - 2, first + 2)).toEqual(['connecting', 'open', 'error:bad room code', 'closed']);
    await s.disconnect();
    await relay.stop();
  });
});
