import { MemoryKv } from '../adapters/kv';
import { BrowserSecretStore } from '../adapters/secrets';
import { list, type ReplicaState } from '../domain/collab/crdt';
import { BALANCED_MODEL } from '../domain/risk/models';
import type { Forecast, IntelResult, RiskModel } from '../domain/risk/types';
import type { CollabMode, Workspace } from '../domain/workspace';
import { LanTransport, SealedTransport, type SocketLike } from '../adapters/transports';
import { CollabSession, PEER_SILENCE_MS, PRUNE_EVERY_MS } from '../services/collab';
import { deriveRoomKeys } from '../services/roomCrypto';
import type { Clock } from '../services/ports';
import { NEEDS_DESKTOP, NEEDS_JOIN_URL, NEEDS_SUPABASE, type LanHostPort } from './collab';
import { realSession, recordingKit } from './collabDoubles';
import { Controller, DEFAULT_COLLAB } from './controller';
import { createAppStore } from './store';
import { aisNative } from '../adapters/ais';

const NOW = new Date('2026-12-15T10:11:12.345Z');

async function build(
  opts: { desktop?: boolean; popout?: boolean; host?: Partial<LanHostPort>; kv?: MemoryKv; clock?: Clock } = {},
) {
  const store = createAppStore();
  const kv = opts.kv ?? new MemoryKv();
  const secrets = new BrowserSecretStore();
  const rec = recordingKit(opts.host);
  let n = 0;
  const clock = opts.clock ?? { now: () => NOW };
  const controller = new Controller({
    store,
    desktop: opts.desktop ?? false,
    popout: opts.popout ?? false,
    label: 'main',
    makeSecrets: () => secrets,
    openKv: async () => kv,
    http: { request: () => Promise.reject(new Error('no network in tests')) },
    clock,
    newId: () => `${String(++n).padStart(4, '0')}abcdefghijklmnop`,
    collabKit: rec.kit,
    ais: aisNative,
  });
  await controller.start();
  const toasts: Array<[string, string | undefined]> = [];
  const realToast = store.toast;
  store.toast = (text, kind) => {
    toasts.push([text, kind]);
    realToast(text, kind);
  };
  return { controller, store, kv, secrets, toasts, ...rec };
}

type Built = Awaited<ReturnType<typeof build>>;
const ws = (b: Built): Workspace => b.store.get().workspace!;
const userId = (b: Built) => b.store.get().user!.id;

describe('startCollab: connecting by mode', () => {
  const cases: Array<{
    mode: CollabMode;
    desktop: boolean;
    joinUrl?: string;
    setup?: (b: Built) => Promise<void>;
    expect: (b: Built, proof: string) => void;
  }> = [
    {
      mode: 'local',
      desktop: false,
      expect: (b, proof) => {
        expect(b.built[0]!.inner).toMatchObject({ kind: 'broadcast', args: [proof.slice(0, 24), '{"type":"knock"}'] });
      },
    },
    {
      mode: 'lan-host',
      desktop: true,
      expect: (b, proof) => {
        expect(b.lanHost.start).toHaveBeenCalledWith('team', 'Analyst', proof);
        expect(b.built[0]!.inner).toMatchObject({
          kind: 'lan',
          args: ['ws://127.0.0.1:41234', JSON.stringify({ type: 'hello', code: proof })],
        });
        expect(b.toasts).toContainEqual(['Hosting "team" at ws://192.168.1.20:41234, end-to-end encrypted', 'ok']);
      },
    },
    {
      mode: 'lan-join',
      desktop: true,
      joinUrl: 'ws://10.0.0.7:5000',
      expect: (b, proof) => {
        expect(b.built[0]!.inner).toMatchObject({
          kind: 'lan',
          args: ['ws://10.0.0.7:5000', JSON.stringify({ type: 'hello', code: proof })],
        });
      },
    },
    {
      mode: 'supabase',
      desktop: false,
      setup: async (b) => {
        await b.controller.updateSettings({ supabaseUrl: 'https://abc.supabase.co' }, false);
        await b.controller.setSecret('supabase.anonKey', 'anon-key');
      },
      expect: (b, proof) => {
        expect(b.built[0]!.inner).toMatchObject({
          kind: 'supabase',
          args: ['https://abc.supabase.co', 'anon-key', proof.slice(0, 24), '{"type":"knock"}'],
        });
      },
    },
  ];

  it.each(cases)('$mode: sealed transport, identity, workspace saved, status mirrored', async (c) => {
    const b = await build({ desktop: c.desktop });
    await c.setup?.(b);
    await b.controller.startCollab(c.mode, 'team', 'correct horse', c.joinUrl ?? '');
    const keys = await deriveRoomKeys('team', 'correct horse', 1);
    expect(b.built).toHaveLength(1);
    const sealed = b.built[0]!;
    expect(sealed.kind).toBe(sealed.inner!.kind);
    expect(sealed.greeting!()).toBe(b.sessions[0]!.hello());
    c.expect(b, keys.proof);

    expect(ws(b).collab).toEqual({ mode: c.mode, room: 'team', code: 'correct horse', joinUrl: c.joinUrl ?? '' });
    expect(await b.kv.get(`workspace:${userId(b)}`)).toEqual(ws(b));
    const identity = { node: `0002abcdefgh-${userId(b).slice(0, 4)}-main`, userId: userId(b), userName: 'Analyst', color: '#4fc3ff' };
    expect(b.sessions[0]!.identity).toEqual(identity);
    expect(b.sessions[0]!.room).toBe('team');
    expect(b.store.get().collab).toMatchObject({ status: 'open', detail: sealed.kind, identity });
    expect(b.toasts.filter(([, k]) => k === 'error')).toEqual([]);
  });

  it('keeps the install node across rooms; users of one install get different replica ids', async () => {
    const b = await build();
    await b.controller.startCollab('local', 'team', 'pw', '');
    await b.controller.startCollab('local', 'other', 'pw', '');
    expect(await b.kv.get('node')).toBe('0002abcdefgh');
    const node = `0002abcdefgh-${userId(b).slice(0, 4)}-main`;
    expect(b.sessions.map((s) => s.identity.node)).toEqual([node, node]);
    await b.kv.set('users', [...b.store.get().users, { id: 'zzzz-2', name: 'Bo', color: '#0f0' }]);
    await b.controller.switchUser('zzzz-2');
    await b.controller.startCollab('local', 'team', 'pw', '');
    expect(b.sessions.at(-1)!.identity.node).toBe('0002abcdefgh-zzzz-main');
  });

  it('an empty or blank passphrase becomes a new one, kept in the workspace; a given one stays as typed', async () => {
    const b = await build();
    await b.controller.startCollab('local', ' Team ', '', '');
    const first = ws(b).collab.code;
    expect(first).toMatch(/^[A-Z2-9]{4}(-[A-Z2-9]{4}){4}$/);
    await b.controller.startCollab('local', ' Team ', '   ', '');
    expect(ws(b).collab.code).not.toBe(first);
    expect(ws(b).collab.code).toMatch(/^[A-Z2-9]{4}(-[A-Z2-9]{4}){4}$/);
    await b.controller.startCollab('local', ' Team ', ' pw ', '');
    expect(ws(b).collab).toMatchObject({ room: ' Team ', code: ' pw ' });
    expect(b.sessions.at(-1)!.room).toBe(' Team ');
  });

  it('mode "off" saves the settings and starts nothing', async () => {
    const b = await build({ desktop: true });
    await b.controller.startCollab('off', 'team', '', 'ws://x:1');
    expect(ws(b).collab).toEqual({ mode: 'off', room: 'team', code: '', joinUrl: 'ws://x:1' });
    expect(b.sessions).toHaveLength(0);
    expect(b.store.get().collab.status).toBe('off');
  });
});

describe('startCollab: failures', () => {
  const cases: Array<{
    name: string;
    mode: CollabMode;
    desktop: boolean;
    joinUrl?: string;
    url?: string;
    key?: string;
    host?: Partial<LanHostPort>;
    text: string;
  }> = [
    { name: 'hosting in the browser build', mode: 'lan-host', desktop: false, text: NEEDS_DESKTOP },
    { name: 'joining without an address', mode: 'lan-join', desktop: true, joinUrl: '  ', text: NEEDS_JOIN_URL },
    { name: 'hosted channel without URL', mode: 'supabase', desktop: false, key: 'k', text: NEEDS_SUPABASE },
    { name: 'hosted channel without key', mode: 'supabase', desktop: false, url: 'https://a.supabase.co', text: NEEDS_SUPABASE },
    {
      name: 'the host refusing with its text',
      mode: 'lan-host',
      desktop: true,
      host: { start: () => Promise.reject('Address already in use') },
      text: 'Address already in use',
    },
  ];

  it.each(cases)('$name: error toast, session current and unconnected, mode kept', async (c) => {
    const b = await build({ desktop: c.desktop, ...(c.host ? { host: c.host } : {}) });
    if (c.url) await b.controller.updateSettings({ supabaseUrl: c.url }, false);
    if (c.key) await b.controller.setSecret('supabase.anonKey', c.key);
    await b.controller.startCollab(c.mode, 'team', 'pw', c.joinUrl ?? '');
    expect(b.toasts).toEqual([[c.text, 'error']]);
    expect(b.built).toHaveLength(0);
    expect(b.controller.collab.session).toBe(b.sessions[0]);
    expect(b.store.get().collab).toMatchObject({ status: 'closed', identity: { userId: userId(b) } });
    expect(ws(b).collab.mode).toBe(c.mode);
  });

  it('without a user or workspace nothing starts and nothing is saved', async () => {
    const b = await build();
    b.store.set({ workspace: null });
    await b.controller.startCollab('local', 'team', 'pw', '');
    expect(b.sessions).toHaveLength(0);
    expect(b.store.get().workspace).toBeNull();
  });

  it('a silent start shows no hosting toast but still shows errors', async () => {
    const b = await build({ desktop: true });
    await b.controller.startCollab('lan-host', 'team', 'pw', '', true);
    expect(b.toasts).toEqual([]);
    await b.controller.startCollab('lan-join', 'team', 'pw', '', true);
    expect(b.toasts).toEqual([[NEEDS_JOIN_URL, 'error']]);
  });

  it('of two overlapping starts only the later one keeps a connected session', async () => {
    const b = await build();
    const first = b.controller.startCollab('local', 'one', 'pw', '');
    const second = b.controller.startCollab('local', 'two', 'pw', '');
    await Promise.all([first, second]);
    expect(b.controller.collab.session).toBe(b.sessions.find((s) => s.room === 'two'));
    expect(b.built.filter((t) => !t.closed)).toHaveLength(1);
    expect(ws(b).collab.room).toBe('two');
  });
});

describe('LAN rooms on the real session and transports', () => {
  /** The engine's socket as the test drives it: it opens, fails or closes when told. */
  class Socket implements SocketLike {
    static made: Socket[] = [];
    readyState = 0;
    onopen: ((ev: unknown) => void) | null = null;
    onmessage: ((ev: { data: unknown }) => void) | null = null;
    onerror: ((ev: unknown) => void) | null = null;
    onclose: ((ev: unknown) => void) | null = null;
    constructor(readonly url: string) {
      Socket.made.push(this);
    }
    send() {}
    open() {
      this.readyState = 1;
      this.onopen?.({});
    }
    close() {
      this.readyState = 3;
      this.onclose?.({});
    }
  }
  const URL = 'ws://10.0.0.7:5000';
  // Fake time but real crypto: the sealing transport's queue settles on the engine's turns.
  const settled = async (done: () => boolean) => {
    for (let i = 0; i < 500 && !done(); i++) await new Promise((r) => setImmediate(r));
  };

  async function lanBuild() {
    Socket.made = [];
    const b = await build({ desktop: true });
    b.kit.session = realSession;
    b.kit.sealed = (inner, key, greeting) => new SealedTransport(inner, key, greeting);
    b.kit.lan = (url, first) => new LanTransport(url, first, (u) => new Socket(u));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    const chip = () => {
      const { status, detail } = b.store.get().collab;
      return { status, detail };
    };
    return { ...b, chip };
  }

  afterEach(() => vi.useRealTimers());

  it.each([
    {
      name: 'a wrong passphrase',
      detail: 'bad room code',
      fail: async (socket: Socket, chip: () => { status: string }) => {
        socket.open();
        socket.onmessage?.({ data: '{"type":"error","error":"bad room code"}' });
        // The refusal counts once the relay has closed the connection after it.
        socket.close();
        await settled(() => chip().status === 'error');
      },
    },
    {
      name: 'a host that is down',
      detail: `cannot reach ${URL}`,
      fail: async (socket: Socket) => {
        socket.onerror?.({});
        socket.close();
      },
    },
  ])('$name: the chip shows "error" with its detail for the whole wait, until the next attempt', async ({ detail, fail }) => {
    const { controller, chip } = await lanBuild();
    await controller.startCollab('lan-join', 'team', 'not the passphrase', URL);
    expect(chip()).toEqual({ status: 'connecting', detail: URL });

    await fail(Socket.made[0]!, chip);
    for (const step of [1, 500, 498]) {
      await vi.advanceTimersByTimeAsync(step);
      expect(chip()).toEqual({ status: 'error', detail });
    }
    expect(Socket.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(Socket.made).toHaveLength(2);
    expect(chip()).toEqual({ status: 'connecting', detail: URL });
    await controller.stopCollab();
    expect(chip()).toEqual({ status: 'off', detail: undefined });
  });

  it('while hosting, the chip names the address teammates join, not the loopback one dialled', async () => {
    const { controller, chip, hostInfo } = await lanBuild();
    await controller.startCollab('lan-host', 'team', 'pw', '');
    expect(Socket.made.map((s) => s.url)).toEqual([hostInfo.localUrl]);
    expect(chip()).toEqual({ status: 'connecting', detail: hostInfo.url });
    Socket.made[0]!.open();
    expect(chip()).toEqual({ status: 'open', detail: hostInfo.url });

    // Joining after hosting shows the address dialled again.
    await controller.startCollab('lan-join', 'team', 'pw', 'ws://127.0.0.1:41234');
    expect(chip()).toEqual({ status: 'connecting', detail: 'ws://127.0.0.1:41234' });
  });
});

describe('stopCollab', () => {
  it.each([
    [true, 'off'],
    [false, 'lan-host'],
  ] as const)('save %s: disconnects, stops hosting, the mode becomes %s, the rest stays', async (save, mode) => {
    const b = await build({ desktop: true, host: { stop: vi.fn(() => Promise.reject('not hosting')) } });
    await b.controller.startCollab('lan-host', 'team', 'pw', 'ws://h:1');
    const session = b.sessions[0]!;
    const version = b.store.get().collab.version;
    await b.controller.stopCollab(save);
    expect(session.disconnects).toBe(1);
    expect(b.built[0]!.closed).toBe(true);
    expect(b.lanHost.stop).toHaveBeenCalled();
    expect(b.controller.collab.session).toBeNull();
    expect(ws(b).collab).toEqual({ mode, room: 'team', code: 'pw', joinUrl: 'ws://h:1' });
    expect(((await b.kv.get(`workspace:${userId(b)}`)) as Workspace).collab.mode).toBe(mode);
    expect(b.store.get().collab).toEqual({ status: 'off', peers: [], identity: null, version: expect.any(Number) });
    expect(b.store.get().collab.version).toBeGreaterThan(version);
  });

  it('never asks the host to stop in the browser build', async () => {
    const b = await build();
    await b.controller.startCollab('local', 'team', 'pw', '');
    await b.controller.stopCollab();
    expect(b.lanHost.stop).not.toHaveBeenCalled();
  });
});

describe('mirroring', () => {
  it('drops members silent for over 60 s first, and raises version every time', async () => {
    const b = await build();
    await b.controller.startCollab('local', 'team', 'pw', '');
    const s = b.sessions[0]!;
    s.peers.set('a', { node: 'a', user: 'Ann', color: '#f00', selected: 'NOR', at: NOW.getTime() - 61_000 });
    s.peers.set('b', { node: 'b', user: 'Bo', color: '#0f0', selected: null, at: NOW.getTime() - 59_000 });
    const v = b.store.get().collab.version;
    b.controller.syncCollabView();
    expect(b.store.get().collab.peers.map((p) => p.user)).toEqual(['Bo']);
    expect(Object.keys(b.store.get().collab)).toEqual(['status', 'detail', 'peers', 'identity', 'version']);
    b.controller.syncCollabView();
    expect(b.store.get().collab.version).toBe(v + 2);
  });

  it('drops a member gone silent from the store a few seconds after its minute, though nothing else happens', async () => {
    let now = NOW.getTime();
    const b = await build({ clock: { now: () => new Date(now) } });
    let session!: CollabSession;
    b.kit.session = (...args) => (session = new CollabSession(...args));
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      await b.controller.startCollab('local', 'team', 'pw', '');
      session.receive(JSON.stringify({ type: 'presence', room: 'team', node: 'm', user: 'Mia', color: '#0f0', selected: null, at: now }));
      expect(b.store.get().collab.peers.map((p) => p.user)).toEqual(['Mia']);
      now += PEER_SILENCE_MS + PRUNE_EVERY_MS;
      vi.advanceTimersByTime(PRUNE_EVERY_MS);
      expect(b.store.get().collab.peers).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('select passes the country to the running room', async () => {
    const b = await build();
    await b.controller.startCollab('local', 'team', 'pw', '');
    b.controller.select('NOR');
    expect(b.sessions[0]!.selected).toBe('NOR');
  });
});

const target = { kind: 'country' as const, iso3: 'NOR' };

describe('the offline room', () => {
  it('serves the collections while no room runs, and what is written there stays there', async () => {
    const b = await build();
    expect(b.controller.docs('annotations')).toEqual([]);
    expect(b.sessions[0]).toMatchObject({ room: 'private', identity: { node: 'local-main', userId: userId(b) } });
    await b.controller.addAnnotation(target, 'offline note', []);
    expect(b.store.get().collab.status).toBe('closed');

    await b.controller.startCollab('local', 'team', 'pw', '');
    expect(b.controller.docs('annotations')).toEqual([]);
    await b.controller.addAnnotation(target, 'room note', []);
    expect(b.controller.docs('annotations').map((r) => r['text'])).toEqual(['room note']);

    await b.controller.stopCollab();
    expect(b.store.get().collab.status).toBe('off');
    const version = b.store.get().collab.version;
    expect(b.controller.docs('annotations')).toEqual([]);
    await vi.waitFor(() => expect(b.store.get().collab.version).toBeGreaterThan(version));
    expect(b.controller.docs('annotations').map((r) => r['text'])).toEqual(['offline note']);
  });

  it('a note written before the stored offline room has loaded is kept beside the stored ones', async () => {
    const kv = new MemoryKv();
    const first = await build({ kv });
    await first.controller.addAnnotation(target, 'yesterday', []);
    const again = await build({ kv });
    await again.controller.addAnnotation(target, 'today', []);
    expect(again.controller.docs('annotations').map((r) => r['text']).sort()).toEqual(['today', 'yesterday']);
  });

  it('with the real session, offline notes are stored under "collab:private" and never enter a room', async () => {
    const b = await build();
    b.kit.session = realSession;
    b.controller.docs('annotations');
    await b.controller.addAnnotation(target, 'offline note', []);
    await b.controller.startCollab('local', 'team', 'pw', '');
    await b.controller.addAnnotation(target, 'room note', []);
    await vi.waitFor(async () => expect(await b.kv.get('collab:team')).toBeDefined(), { timeout: 2_000 });
    await vi.waitFor(async () => expect(await b.kv.get('collab:private')).toBeDefined(), { timeout: 2_000 });
    const texts = (room: string) =>
      b.kv.get<ReplicaState>(`collab:${room}`).then((s) => list(s!, 'annotations').map((r) => r['text']));
    expect(await texts('private')).toEqual(['offline note']);
    expect(await texts('team')).toEqual(['room note']);
  });

  it('a pop-out never starts a room and writes to its offline room', async () => {
    const b = await build({ popout: true });
    b.store.set({ user: { id: 'u1', name: 'Ann', color: '#f00' }, workspace: b.controller.newWorkspace('u1') });
    await b.controller.startCollab('local', 'team', 'pw', '');
    await b.controller.addAnnotation(target, 'from the pop-out', []);
    expect(b.sessions.map((s) => s.room)).toEqual(['private']);
  });
});

describe('records', () => {
  it('annotations, comments and tombstones in field order with millisecond times', async () => {
    const b = await build();
    const note = await b.controller.addAnnotation(target, 'Border crossing closed', ['border']);
    expect(Object.keys(note!)).toEqual(['id', 'target', 'text', 'tags', 'author', 'authorName', 'createdAt', 'updatedAt']);
    expect(note).toMatchObject({ createdAt: '2026-12-15T10:11:12.345Z', updatedAt: '2026-12-15T10:11:12.345Z', author: userId(b), authorName: 'Analyst' });
    const reply = await b.controller.addComment(target, 'Confirmed', [], note!.id);
    expect(Object.keys(reply!)).toEqual(['id', 'target', 'parentId', 'text', 'tags', 'author', 'authorName', 'createdAt']);
    expect(reply!.parentId).toBe(note!.id);
    expect((await b.controller.addComment(target, 'x', []))!.parentId).toBeNull();
    expect(b.controller.docs('comments')).toHaveLength(2);
    await b.controller.deleteDoc('annotations', note!.id);
    expect(b.controller.docs('annotations')).toEqual([]);
    expect(b.sessions[0]!.state.docs.annotations[note!.id]!.value).toBeNull();
  });

  const score = { iso3: 'NOR', score: 47.6, band: 'Elevated' as const, factors: {} };
  const forecast = (reasons: string[], notes: string[]): Forecast => ({
    iso3: 'NOR',
    status: { level: 'watch', reasons },
    drivers: notes.map((note, i) => ({ factor: `f${i}`, weight: 1, note })),
  });
  const intel = (f?: Forecast, withScore = true): IntelResult => ({
    scores: withScore ? { NOR: score } : {},
    forecasts: f ? { NOR: f } : {},
    histories: {},
    base: {},
    computedAt: NOW.toISOString(),
  });

  it.each([
    ['a full forecast', forecast(['Protests spread', 'more'], ['Fuel prices up', 'Strike called', 'third']), 'Protests spread Fuel prices up Strike called', 'watch'],
    ['empty parts left out', forecast([], ['', 'Strike called']), 'Strike called', 'watch'],
    ['no forecast', undefined, '', 'normal'],
  ] as const)('shareReport with %s', async (_name, f, summary, level) => {
    const b = await build();
    b.store.set({ intel: intel(f), profiles: { NOR: { iso3: 'NOR', name: 'Norway', lat: 60, lon: 8 } } });
    const report = await b.controller.shareReport('NOR');
    expect(report).toEqual({
      id: expect.any(String),
      iso3: 'NOR',
      title: 'Norway: Elevated (48)',
      summary,
      score: 47.6,
      level,
      author: userId(b),
      authorName: 'Analyst',
      createdAt: '2026-12-15T10:11:12.345Z',
    });
    expect(Object.keys(report!)).toEqual(['id', 'iso3', 'title', 'summary', 'score', 'level', 'author', 'authorName', 'createdAt']);
    expect(b.controller.docs('reports')).toHaveLength(1);
    expect(b.toasts).toEqual([['Report shared with the room', 'ok']]);
  });

  it.each([
    ['score', { intel: intel(undefined, false), profiles: { NOR: { iso3: 'NOR', name: 'Norway', lat: 0, lon: 0 } } }],
    ['profile', { intel: intel(), profiles: {} }],
  ])('shareReport without a %s makes nothing and says nothing', async (_n, patch) => {
    const b = await build();
    b.store.set(patch);
    expect(await b.controller.shareReport('NOR')).toBeNull();
    expect(b.controller.docs('reports')).toEqual([]);
    expect(b.toasts).toEqual([]);
  });

  it.each(['constructor', '__proto__', 'toString'])('shareReport of "%s", a name of every object, makes nothing', async (code) => {
    const b = await build();
    b.store.set({ intel: intel(forecast(['x'], [])), profiles: { NOR: { iso3: 'NOR', name: 'Norway', lat: 0, lon: 0 } } });
    expect(await b.controller.shareReport(code)).toBeNull();
    expect(b.controller.docs('reports')).toEqual([]);
  });

  it('shareModel stamps author and time; sharedModels lists them under "shared:" ids that modelFor finds', async () => {
    const b = await build();
    expect(b.controller.sharedModels()).toEqual([]);
    await b.controller.startCollab('local', 'team', 'pw', '');
    const mine: RiskModel = { ...BALANCED_MODEL, id: 'calm', name: 'Calm' };
    await b.controller.shareModel(mine);
    await b.controller.shareModel({ ...mine, id: 'shared:keep', name: 'Kept', author: 'old', updatedAt: 'old' });
    expect(b.toasts).toEqual([['Model "Calm" shared', 'ok'], ['Model "Kept" shared', 'ok']]);
    const [calm, kept] = b.controller.docs('models');
    expect(Object.keys(calm!).slice(-5)).toEqual(['author', 'updatedAt', '_key', '_by', '_at']);
    expect(calm).toMatchObject({ author: 'Analyst', updatedAt: NOW.toISOString() });
    expect(Object.keys(kept!).indexOf('author')).toBe(Object.keys(mine).length);
    expect(b.controller.sharedModels().map((m) => m.id)).toEqual(['shared:calm', 'shared:keep']);

    await b.controller.updateSettings({ modelId: 'shared:calm' }, false);
    expect(b.controller.modelFor()).toMatchObject({ id: 'shared:calm', name: 'Calm' });
    vi.spyOn(b.sessions.at(-1)!, 'list').mockImplementation(() => {
      throw new Error('broken');
    });
    expect(b.controller.sharedModels()).toEqual([]);
    expect(b.controller.modelFor()).toBe(BALANCED_MODEL);
  });
});

describe('discoverLan', () => {
  it('asks the host with 3,000 ms in the desktop program; the browser build finds nothing', async () => {
    const peer = { name: 'team-1._kavrel._tcp.local.', room: 'team', user: 'Ann', url: 'ws://10.0.0.2:1', needsCode: true };
    const desk = await build({ desktop: true, host: { discover: vi.fn(async () => [peer]) } });
    expect(await desk.controller.discoverLan()).toEqual([peer]);
    expect(desk.lanHost.discover).toHaveBeenCalledWith(3_000);
    const web = await build();
    expect(await web.controller.discoverLan()).toEqual([]);
    expect(web.lanHost.discover).not.toHaveBeenCalled();
  });
});

describe('start-up and users', () => {
  async function seeded(collab: Workspace['collab']) {
    const kv = new MemoryKv();
    await kv.set('users', [
      { id: 'aaaa-1', name: 'Ann', color: '#f00' },
      { id: 'bbbb-2', name: 'Bo', color: '#0f0' },
    ]);
    await kv.set('user:active', 'aaaa-1');
    const base = { settings: { modelId: 'balanced' }, models: [] };
    await kv.set('workspace:aaaa-1', { userId: 'aaaa-1', ...base, collab });
    await kv.set('workspace:bbbb-2', { userId: 'bbbb-2', ...base, collab: { ...DEFAULT_COLLAB, mode: 'local', code: 'bo-pw' } });
    return kv;
  }

  it('the main window restarts a running room silently; a pop-out never does', async () => {
    const kv = await seeded({ mode: 'lan-host', room: 'team', code: 'pw', joinUrl: '' });
    const main = await build({ desktop: true, kv });
    expect(main.lanHost.start).toHaveBeenCalledWith('team', 'Ann', expect.any(String));
    expect(main.toasts).toEqual([]);
    expect(main.store.get().collab.status).toBe('open');
    const pop = await build({ desktop: true, popout: true, kv });
    expect(pop.lanHost.start).not.toHaveBeenCalled();
  });

  it('a stored hosting room in the browser build fails its start and stays closed', async () => {
    const kv = await seeded({ mode: 'lan-host', room: 'team', code: 'pw', joinUrl: '' });
    const b = await build({ kv });
    expect(b.store.get().collab.status).toBe('closed');
  });

  it('switchUser leaves the room recording "off", then starts the new user\'s room', async () => {
    const kv = await seeded({ mode: 'local', room: 'team', code: 'pw', joinUrl: '' });
    const b = await build({ kv });
    const annRoom = b.sessions[0]!;
    await b.controller.switchUser('bbbb-2');
    expect(annRoom.disconnects).toBe(1);
    expect(((await kv.get('workspace:aaaa-1')) as Workspace).collab).toEqual({ mode: 'off', room: 'team', code: 'pw', joinUrl: '' });
    expect(b.store.get().user?.id).toBe('bbbb-2');
    expect(b.sessions.at(-1)!.identity).toMatchObject({ userId: 'bbbb-2', userName: 'Bo' });
    expect(b.store.get().collab.status).toBe('open');
  });
});
