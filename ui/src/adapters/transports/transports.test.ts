// What each transport adds to the shared contract: the sealing wrapper's queues and plain
// frames, the LAN transport's attempts and waits, the first frames, and the hosted channel's
// subscription states.

import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import WebSocket, { WebSocketServer } from 'ws';
import type { CollabTransport, TransportStatus } from '../../services/ports';
import { deriveRoomKeys, seal } from '../../services/roomCrypto';
import { mockInvoke } from '@shell/index';
import { BroadcastTransport } from './broadcast';
import { lanHost } from './lanHost';
import { knock, relayHello } from './frames';
import { LanTransport, retryDelayMs, type SocketLike } from './lan';
import { MemoryHub } from './memory';
import { SealedTransport } from './sealed';
import { CLIENT_MISSING, SupabaseTransport } from './supabase';
import { RealtimeFake } from './testing/realtimeFake';
import { nodeSocket, until } from './testing/rigs';

const ERROR_FRAME = '{"type":"error","error":"bad room code"}';

let roomKey: CryptoKey;
let otherKey: CryptoKey;
beforeAll(async () => {
  roomKey = (await deriveRoomKeys('Ops', 'ABCD-EFGH-JKMN-PQRS-TVWX', 1000)).key;
  otherKey = (await deriveRoomKeys('Ops', 'ABCD-EFGH-JKMN-PQRS-TVWY', 1000)).key;
});

describe('lanHost', () => {
  it('calls the host commands with their arguments, leaving out what was not given', async () => {
    const info = { url: 'ws://10.0.0.2:4000', localUrl: 'ws://127.0.0.1:4000', ip: '10.0.0.2', port: 4000, room: 'r', needsCode: true };
    const shell = mockInvoke({
      collab_host_start: () => info,
      collab_host_stop: () => null,
      collab_host_info: () => null,
      collab_discover: () => [],
    });
    try {
      expect(await lanHost.start('r', 'Ann', 'proof')).toEqual(info);
      await lanHost.start('r', 'Ann', 'proof', 4000);
      await lanHost.stop();
      expect(await lanHost.info()).toBeUndefined();
      await lanHost.discover();
      await lanHost.discover(3000);
      expect(shell.calls).toEqual([
        { cmd: 'collab_host_start', args: { room: 'r', user: 'Ann', code: 'proof' } },
        { cmd: 'collab_host_start', args: { room: 'r', user: 'Ann', code: 'proof', port: 4000 } },
        { cmd: 'collab_host_stop', args: {} },
        { cmd: 'collab_host_info', args: {} },
        { cmd: 'collab_discover', args: { timeoutMs: 2500 } },
        { cmd: 'collab_discover', args: { timeoutMs: 3000 } },
      ]);
    } finally {
      shell.restore();
    }
  });
});

describe('first frames and channel names', () => {
  it('writes the access check and the knock exactly', () => {
    expect(relayHello('ab12')).toBe('{"type":"hello","code":"ab12"}');
    expect(knock()).toBe('{"type":"knock"}');
  });
});

describe('SealedTransport', () => {
  function rig() {
    const hub = new MemoryHub();
    const raw = hub.transport();
    const inner = hub.transport();
    const received: string[] = [];
    const statuses: TransportStatus[] = [];
    let greetings = 0;
    const sealed = new SealedTransport(inner, roomKey, () => `greeting ${++greetings}`);
    const rawFrames: string[] = [];
    return {
      raw,
      inner,
      sealed,
      received,
      statuses,
      rawFrames,
      async connect(onMessage: (t: string) => void = (t) => received.push(t)) {
        await raw.connect((f) => rawFrames.push(f), () => {});
        await sealed.connect(onMessage, (s) => statuses.push(s));
      },
    };
  }

  it('sends a sealed greeting on every "open", after passing the status on', async () => {
    const r = rig();
    await r.connect();
    await until('greeting', () => r.rawFrames.length === 1);
    r.inner.report({ state: 'closed' });
    r.inner.report({ state: 'open', detail: 'again' });
    await until('second greeting', () => r.rawFrames.length === 2);
    expect(r.statuses).toEqual([{ state: 'open', detail: 'memory' }, { state: 'closed' }, { state: 'open', detail: 'again' }]);
    expect(r.rawFrames.every((f) => f.startsWith('e1.'))).toBe(true);
    // The raw member holds the key too: the greetings open to the greeting texts.
    const opened = await Promise.all(r.rawFrames.map((f) => import('../../services/roomCrypto').then((m) => m.open(roomKey, f))));
    expect(opened).toEqual(['greeting 1', 'greeting 2']);
  });

  it('seals in the order of the calls, and opens in the order of arrival', async () => {
    const r = rig();
    await r.connect();
    for (let i = 0; i < 30; i++) r.sealed.send(`out ${i}`);
    const frames = await Promise.all(Array.from({ length: 30 }, (_, i) => seal(roomKey, `in ${i}`)));
    for (const f of frames) r.raw.send(f);
    await until('all frames', () => r.rawFrames.length === 31 && r.received.length === 30);
    const { open } = await import('../../services/roomCrypto');
    const out = await Promise.all(r.rawFrames.slice(1).map((f) => open(roomKey, f)));
    expect(out).toEqual(Array.from({ length: 30 }, (_, i) => `out ${i}`));
    expect(r.received).toEqual(Array.from({ length: 30 }, (_, i) => `in ${i}`));
  });

  it('gives as its limit the longest message whose sealed frame the inner transport carries', async () => {
    for (const limit of [1_000, 1_001, 1_002, 1_003, 100_000]) {
      const sealed = new SealedTransport(new MemoryHub().transport('lan', limit), roomKey, () => 'g');
      // Two-byte characters, so that bytes and UTF-16 units differ.
      const fit = 'é'.repeat(Math.floor(sealed.frameLimit / 2)) + (sealed.frameLimit % 2 ? 'x' : '');
      expect((await seal(roomKey, fit)).length).toBeLessThanOrEqual(limit);
      expect((await seal(roomKey, fit + 'x')).length).toBeGreaterThan(limit);
    }
  });

  it('passes on only what opens, and nothing plain', async () => {
    const r = rig();
    await r.connect();
    const good = await seal(roomKey, 'good');
    const tampered = good.slice(0, -6) + (good.at(-6) === 'A' ? 'B' : 'A') + good.slice(-5);
    for (const f of [await seal(otherKey, 'wrong key'), tampered, knock(), relayHello('00'), 'not json at all', 'e1.', ERROR_FRAME, good])
      r.raw.send(f);
    await until('frames', () => r.received.length === 1);
    await new Promise((res) => setTimeout(res, 20));
    expect(r.received).toEqual(['good']);
    r.inner.report({ state: 'closed' });
    // The error frame came after others on its connection: not the relay's refusal.
    expect(r.statuses.slice(1)).toEqual([{ state: 'closed' }]);
  });

  // JSON keeps the last of two equal keys: several of these parse as something else.
  it.each<[string, string, string | undefined]>([
    ['the relay refusal', ERROR_FRAME, 'bad room code'],
    ['an escaped text', '{"type":"error","error":"quoted \\"word\\" \\u00e9"}', 'quoted "word" é'],
    ['controls and direction marks, left out', '{"type":"error","error":"bad\\u0007 room \\u202ecode\\u2069\\n"}', 'bad room code'],
    ['a blank after the brace', '{ "type":"error","error":"bad room code"}', undefined],
    ['a second type', '{"type":"error","type":"ops","room":"Ops","ops":[]}', undefined],
    ['a type after the error', '{"type":"error","error":"x","type":"presence"}', undefined],
    ['two errors', '{"type":"error","error":"a","error":"b"}', undefined],
    ['a room', '{"type":"error","error":"x","room":"Ops"}', undefined],
    ['a number', '{"type":"error","error":7}', undefined],
    ['no text', '{"type":"error"}', undefined],
    ['an overlong text', `{"type":"error","error":"${'x'.repeat(300)}"}`, undefined],
  ])('takes the first frame of a connection that then closes as its refusal only when it is %s', async (_name, frame, detail) => {
    const r = rig();
    await r.connect();
    r.raw.send(frame);
    await new Promise((res) => setTimeout(res, 5));
    expect(r.statuses.slice(1)).toEqual([]);
    r.inner.report({ state: 'closed' });
    expect(r.statuses.slice(1)).toEqual(detail === undefined ? [{ state: 'closed' }] : [{ state: 'error', detail }, { state: 'closed' }]);
    expect(r.received).toEqual([]);
  });

  it('takes no refusal from a plain error that a frame follows, or after its own closing', async () => {
    for (const after of ['frame', 'own close'] as const) {
      const r = rig();
      await r.connect();
      r.raw.send(ERROR_FRAME);
      await new Promise((res) => setTimeout(res, 5));
      if (after === 'frame') {
        r.raw.send(await seal(roomKey, 'hi'));
        await until('the frame', () => r.received.length === 1);
        r.inner.report({ state: 'closed' });
      } else {
        await r.sealed.close();
      }
      expect(r.statuses.filter((s) => s.state === 'error')).toEqual([]);
    }
  });

  it('keeps delivering after a receiver throws', async () => {
    const r = rig();
    let calls = 0;
    await r.connect((t) => {
      calls += 1;
      if (t === 'boom') throw new Error('receiver failed');
      r.received.push(t);
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const t of ['boom', 'after']) r.raw.send(await seal(roomKey, t));
    await until('second frame', () => r.received.length === 1);
    expect(calls).toBe(2);
    expect(r.received).toEqual(['after']);
    warn.mockRestore();
  });

  it('loses only the frame that failed to go out', async () => {
    const r = rig();
    await r.connect();
    await until('greeting', () => r.rawFrames.length === 1);
    const send = r.inner.send.bind(r.inner);
    let fail = true;
    r.inner.send = (f: string) => {
      if (fail) {
        fail = false;
        throw new Error('inner refused');
      }
      send(f);
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    r.sealed.send('lost');
    r.sealed.send('kept');
    await until('kept frame', () => r.rawFrames.length === 2);
    const { open } = await import('../../services/roomCrypto');
    expect(await open(roomKey, r.rawFrames[1]!)).toBe('kept');
    warn.mockRestore();
  });

  it('delivers nothing once closed', async () => {
    const r = rig();
    await r.connect();
    const frame = await seal(roomKey, 'late');
    r.raw.send(frame);
    await r.sealed.close();
    await new Promise((res) => setTimeout(res, 20));
    expect(r.received).toEqual([]);
  });
});

/** A socket the test drives by hand: it opens, fails or closes when told. */
class ScriptedSocket implements SocketLike {
  static made: ScriptedSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {
    ScriptedSocket.made.push(this);
  }
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.({}));
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  fail() {
    this.onerror?.({});
    this.readyState = 3;
    this.onclose?.({});
  }
}

describe('LanTransport', () => {
  const URL = 'ws://192.0.2.7:4040';
  beforeEach(() => {
    ScriptedSocket.made = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const statuses: TransportStatus[] = [];
    const frames: string[] = [];
    const t = new LanTransport(URL, () => relayHello('proof'), (u) => new ScriptedSocket(u));
    return { t, statuses, frames, connect: () => t.connect((f) => frames.push(f), (s) => statuses.push(s)) };
  };

  it('waits 1, 2, 4, 8, 16 then 30 s between attempts on a host that is down', async () => {
    const { statuses, connect } = make();
    await connect();
    const waits: number[] = [];
    let last = 0;
    for (let i = 0; i < 8; i++) {
      const socket = ScriptedSocket.made.at(-1)!;
      socket.fail();
      const before = ScriptedSocket.made.length;
      let waited = 0;
      while (ScriptedSocket.made.length === before) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
      last = waited;
    }
    expect(last).toBe(30_000);
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    expect(statuses.slice(0, 4)).toEqual([
      { state: 'connecting', detail: URL },
      { state: 'error', detail: `cannot reach ${URL}` },
      { state: 'closed' },
      { state: 'connecting', detail: URL },
    ]);
    expect([0, 1, 4, 5, 6, 20].map(retryDelayMs)).toEqual([1000, 2000, 16000, 30000, 30000, 30000]);
  });

  it('sends the access check first on every connection and waits 1 s again after one opened', async () => {
    const { t, statuses, frames, connect } = make();
    await connect();
    ScriptedSocket.made[0]!.fail();
    await vi.advanceTimersByTimeAsync(1000);
    ScriptedSocket.made[1]!.fail();
    await vi.advanceTimersByTimeAsync(2000);
    const third = ScriptedSocket.made[2]!;
    t.send('before open'); // lost: the socket is not open
    third.open();
    t.send('sealed greeting');
    third.onmessage?.({ data: 'from relay' });
    third.onmessage?.({ data: new ArrayBuffer(2) });
    expect(third.sent).toEqual([relayHello('proof'), 'sealed greeting']);
    expect(frames).toEqual(['from relay']);
    expect(statuses.at(-1)).toEqual({ state: 'open', detail: URL });
    third.fail();
    await vi.advanceTimersByTimeAsync(999);
    expect(ScriptedSocket.made).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(ScriptedSocket.made).toHaveLength(4);
    ScriptedSocket.made[3]!.open();
    expect(ScriptedSocket.made[3]!.sent[0]).toBe(relayHello('proof'));
  });

  it('close cancels a waiting attempt, closes an open socket and still reports "closed"', async () => {
    const waiting = make();
    await waiting.connect();
    ScriptedSocket.made[0]!.fail();
    await waiting.t.close();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(ScriptedSocket.made).toHaveLength(1);

    ScriptedSocket.made = [];
    const open = make();
    await open.connect();
    ScriptedSocket.made[0]!.open();
    await open.t.close();
    expect(open.statuses.at(-1)).toEqual({ state: 'closed' });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(ScriptedSocket.made).toHaveLength(1);
  });

  it('treats an address the engine refuses like a host that is down', async () => {
    const statuses: TransportStatus[] = [];
    const t = new LanTransport('nonsense', () => '', () => {
      throw new SyntaxError('bad url');
    });
    await t.connect(() => {}, (s) => statuses.push(s));
    expect(statuses).toEqual([
      { state: 'connecting', detail: 'nonsense' },
      { state: 'error', detail: 'cannot reach nonsense' },
      { state: 'closed' },
    ]);
    await t.close();
  });
});

describe('LanTransport on a real socket', () => {
  it('puts the access check before the sealed greeting on every connection, reconnections too', async () => {
    const http = createServer();
    const wss = new WebSocketServer({ server: http });
    const connections: string[][] = [];
    wss.on('connection', (ws) => {
      const frames: string[] = [];
      connections.push(frames);
      ws.on('message', (d) => {
        frames.push(d.toString());
        // The first connection is dropped once it has greeted, so the transport reconnects.
        if (connections.length === 1 && frames.length === 2) ws.terminate();
      });
    });
    await new Promise<void>((r) => http.listen(0, '127.0.0.1', r));
    const url = `ws://127.0.0.1:${(http.address() as AddressInfo).port}`;
    const inner = new LanTransport(url, () => relayHello('proof'), nodeSocket);
    const sealed = new SealedTransport(inner, roomKey, () => 'greeting');
    const statuses: string[] = [];
    await sealed.connect(() => {}, (s) => statuses.push(s.state));
    await until('second connection greeted', () => connections.length === 2 && connections[1]!.length === 2, 5000);
    await sealed.close();
    for (const frames of connections) {
      expect(frames[0]).toBe(relayHello('proof'));
      expect(frames[1]!.startsWith('e1.')).toBe(true);
    }
    expect(statuses.slice(0, 4)).toEqual(['connecting', 'open', 'closed', 'connecting']);
    wss.close();
    http.close();
  });
});

describe('BroadcastTransport', () => {
  it('reports "open" for this computer, then posts the first frame', async () => {
    const a = new BroadcastTransport('0123456789abcdef01234567', knock);
    const b = new BroadcastTransport('0123456789abcdef01234567', knock);
    const got: string[] = [];
    const statuses: TransportStatus[] = [];
    await a.connect((f) => got.push(f), (s) => statuses.push(s));
    await b.connect(() => {}, () => {});
    await until('knock', () => got.length === 1);
    expect(statuses).toEqual([{ state: 'open', detail: 'this computer' }]);
    expect(got).toEqual([knock()]);
    await a.close();
    await b.close();
  });
});

describe('SupabaseTransport', () => {
  let fake: RealtimeFake;
  const KEY = 'anon';
  const CHANNEL = 'a1b2c3d4e5f60718293a4b5c';
  beforeEach(async () => {
    fake = await RealtimeFake.start(KEY);
  });
  afterEach(async () => fake.stop());

  const make = (timeout?: number) =>
    new SupabaseTransport(fake.url, KEY, CHANNEL, knock, {
      realtime: { transport: WebSocket, ...(timeout ? { timeout } : {}) },
    });

  async function connected(t: CollabTransport) {
    const statuses: TransportStatus[] = [];
    const frames: string[] = [];
    await t.connect((f) => frames.push(f), (s) => statuses.push(s));
    return { statuses, frames };
  }

  it('joins "kavrel:<channel id>" with the anonymous key and self-broadcast off, then knocks', async () => {
    const a = make();
    const b = make();
    const sa = await connected(a);
    await until('a open', () => sa.statuses.some((s) => s.state === 'open'));
    const sb = await connected(b);
    await until('knock from b', () => sa.frames.length === 1);
    expect(sa.frames).toEqual([knock()]);
    expect(sb.frames).toEqual([]);
    expect(sa.statuses).toEqual([
      { state: 'connecting', detail: 'Supabase Realtime' },
      { state: 'open', detail: 'Supabase Realtime' },
    ]);
    expect(fake.joins.map((j) => j.topic)).toEqual([`realtime:kavrel:${CHANNEL}`, `realtime:kavrel:${CHANNEL}`]);
    expect(fake.joins[0]!.config).toMatchObject({ broadcast: { self: false } });
    expect(fake.apiKeys.every((k) => k === KEY)).toBe(true);
    await a.close();
    await b.close();
  });

  it.each([
    ['error', 'CHANNEL_ERROR'],
    ['silent', 'TIMED_OUT'],
  ] as const)('a join answered "%s" reports "error" with %s', async (mode, detail) => {
    fake.joinMode = mode;
    const t = make(300);
    const s = await connected(t);
    await until('error', () => s.statuses.some((x) => x.state === 'error'));
    expect(s.statuses.find((x) => x.state === 'error')).toEqual({ state: 'error', detail });
    await t.close();
  });

  it('reports "closed" when the service ends the channel', async () => {
    const t = make();
    const s = await connected(t);
    await until('open', () => s.statuses.some((x) => x.state === 'open'));
    fake.closeTopic(`realtime:kavrel:${CHANNEL}`);
    await until('closed', () => s.statuses.at(-1)?.state === 'closed');
    await t.close();
  });

  it('loses a frame sent before the channel joined instead of posting it over HTTP', async () => {
    fake.joinMode = 'silent';
    const t = make(300);
    await connected(t);
    t.send('too early');
    await new Promise((r) => setTimeout(r, 100));
    expect(fake.httpRequests).toBe(0);
    await t.close();
  });

  it('reports a project address the client refuses', async () => {
    const t = new SupabaseTransport('not a url', KEY, CHANNEL, knock, { realtime: { transport: WebSocket } });
    const s = await connected(t);
    expect(s.statuses[1]).toMatchObject({ state: 'error' });
    expect(s.statuses[1]!.detail).toMatch(/url/i);
    await t.close();
  });

  it('reports a client that cannot be loaded', async () => {
    const t = new SupabaseTransport(fake.url, KEY, CHANNEL, knock, {
      load: () => Promise.reject(new Error('Failed to fetch dynamically imported module')),
    });
    const s = await connected(t);
    expect(s.statuses).toEqual([
      { state: 'connecting', detail: 'Supabase Realtime' },
      { state: 'error', detail: CLIENT_MISSING },
    ]);
    await t.close();
  });
});
