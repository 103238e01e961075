// One contract for every transport: what a member sends reaches each other member of the room
// once and in order, never the sender itself, and nothing crosses into another room or reaches
// a member after it closed. Run against memory, the engine's broadcast channel, the real LAN
// relay and a loopback stand-in of the hosted service, and against the sealing wrapper around
// memory and around the LAN relay.

import type { CollabTransport, TransportStatus } from '../../services/ports';
import { allRigs, lanRig, memoryRig, relayRunnerPath, sealedRig, until, type Rig } from './testing/rigs';

// The real relay runs with sanitizers and the hosted stand-in behind its client: give them time.
vi.setConfig({ testTimeout: 20_000 });

const PROOF = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';

interface Member {
  transport: CollabTransport;
  frames: string[];
  statuses: TransportStatus[];
}

async function join(transport: CollabTransport): Promise<Member> {
  const m: Member = { transport, frames: [], statuses: [] };
  await transport.connect(
    (f) => m.frames.push(f),
    (s) => m.statuses.push(s),
  );
  await until(`${transport.kind} open`, () => m.statuses.some((s) => s.state === 'open'));
  return m;
}

// The first frames (the knock) are the transports' own; the contract is about the member's.
const mine = (m: Member) => m.frames.filter((f) => f.startsWith('m:'));

/**
 * Waits until every member hears every other. "open" on the LAN means the socket is open and the
 * access check sent, not yet read by the relay: frames sent before it has been are never
 * delivered to that member, by design, so probes go out until each one has arrived.
 */
async function settle(members: Member[]): Promise<void> {
  const heardAll = () =>
    members.every((m, i) => members.every((o, j) => i === j || o.frames.some((f) => f.startsWith(`p:${i}:`))));
  for (let round = 0; !heardAll(); round++) {
    if (round > 200) throw new Error('members never heard each other');
    members.forEach((m, i) => m.transport.send(`p:${i}:${round}`));
    await new Promise((r) => setTimeout(r, 25));
  }
}

const lanMissing = !relayRunnerPath();
if (lanMissing && process.env['CI']) throw new Error('the relay runner must be built before the page tests run');

const rigs = [...allRigs(), sealedRig(memoryRig()), sealedRig(lanRig())];

describe.each(rigs.map((rig) => [rig.name, rig] as const))('transport contract: %s', (name, rig: Rig) => {
  const skip = name.endsWith('lan') && lanMissing;
  const members: Member[] = [];

  beforeEach(async () => {
    if (!skip) await rig.setup(PROOF);
  });

  afterEach(async () => {
    for (const m of members.splice(0)) await m.transport.close();
    await rig.teardown();
  });

  const add = async (t: CollabTransport = rig.transport()) => {
    const m = await join(t);
    members.push(m);
    return m;
  };

  it.skipIf(skip)('copies each frame to every other member once, in order, and not to its sender', async () => {
    const [a, b, c] = [await add(), await add(), await add()];
    await settle([a, b, c]);
    for (let i = 0; i < 20; i++) a.transport.send(`m:a${i}`);
    b.transport.send('m:b0');
    const fromA = Array.from({ length: 20 }, (_, i) => `m:a${i}`);
    await until('frames delivered', () => mine(b).length >= 20 && mine(c).length >= 21 && mine(a).length >= 1);
    await new Promise((r) => setTimeout(r, 50));
    expect(mine(b)).toEqual(fromA);
    expect(mine(c).filter((f) => f.startsWith('m:a'))).toEqual(fromA);
    expect(mine(c).filter((f) => f.startsWith('m:b'))).toEqual(['m:b0']);
    expect(mine(a)).toEqual(['m:b0']);
    expect(a.transport.kind).toBe(rig.transport().kind);
  });

  it.skipIf(skip)('keeps rooms apart', async () => {
    const [a, b] = [await add(), await add()];
    const stranger = await add(await rig.stranger());
    await settle([a, b]);
    a.transport.send('m:for-the-room');
    stranger.transport.send('m:from-elsewhere');
    await until('room frame', () => mine(b).length === 1);
    await new Promise((r) => setTimeout(r, 50));
    expect(mine(b)).toEqual(['m:for-the-room']);
    expect(mine(stranger)).toEqual([]);
    expect(mine(a)).toEqual([]);
  });

  it.skipIf(skip)('delivers nothing after close, and a send after close is harmless', async () => {
    const [a, b] = [await add(), await add()];
    await settle([a, b]);
    await b.transport.close();
    a.transport.send('m:after');
    expect(() => b.transport.send('m:from-closed')).not.toThrow();
    const c = await add();
    await settle([a, c]);
    a.transport.send('m:later');
    await until('later frame', () => mine(c).includes('m:later'));
    await new Promise((r) => setTimeout(r, 50));
    expect(mine(b)).toEqual([]);
    // A sealed frame leaves once it is sealed, after `send` has returned: a member that joined
    // meanwhile may hear it. That is a frame of the open room, never one after a close.
    const joinedLate = name.startsWith('sealed') ? ['m:after'] : [];
    expect(mine(c).filter((f) => !joinedLate.includes(f))).toEqual(['m:later']);
  });

  it.skipIf(skip)('carries large frames and any text unchanged', async () => {
    const [a, b] = [await add(), await add()];
    await settle([a, b]);
    const big = 'm:' + 'x'.repeat(300_000);
    const odd = 'm:"quotes" \\ back\nnew line, 日本語, 🙂';
    a.transport.send(big);
    a.transport.send(odd);
    await until('both frames', () => mine(b).length === 2);
    expect(mine(b)[0]).toBe(big);
    expect(mine(b)[1]).toBe(odd);
  });
});
