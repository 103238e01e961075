import { mockInvoke, type MockShell } from '@shell/index';
import { MemoryKv } from '../adapters/kv';
import { BrowserSecretStore } from '../adapters/secrets';
import { DEFAULT_SETTINGS, type Settings } from '../domain/workspace';
import { Cache } from '../services/cache';
import type { Clock, HttpPort, HttpRequest } from '../services/ports';
import { WATCH_AREAS } from '../services/sources/ais';
import { Ops, SHIP_TEXTS } from './ops';
import { createAppStore, type AppStore } from './store';
import { WindowBus, type BusMessage, type BusTransport } from './windowBus';
import { aisNative } from '../adapters/ais';

const KEY = 'aisstream.key';
const AREAS = WATCH_AREAS.map((a) => a.box);

interface Rig {
  ops: Ops;
  store: AppStore;
  secrets: BrowserSecretStore;
  shell: MockShell;
  requests: HttpRequest[];
  /** Host commands other than event subscriptions, with their arguments. */
  hostCalls(): Array<[string, unknown]>;
  layer(on: boolean): void;
  saveSecret(name: string, value: string): Promise<void>;
}

interface RigOptions {
  popout?: boolean;
  desktop?: boolean;
  settings?: Partial<Settings>;
  key?: string;
  startFails?: string;
  http?: HttpPort['request'];
  clock?: Clock;
}

let shells: MockShell[] = [];
afterEach(() => {
  for (const s of shells) s.restore();
  shells = [];
  vi.useRealTimers();
});

async function rig(opts: RigOptions = {}): Promise<Rig> {
  const store = createAppStore();
  const secrets = new BrowserSecretStore();
  if (opts.key !== undefined) await secrets.set(KEY, opts.key);
  const requests: HttpRequest[] = [];
  const http: HttpPort = {
    request:
      opts.http ??
      (async (req) => {
        requests.push(req);
        return { status: 200, url: req.url, headers: {}, body: '{"results":{"bindings":[]}}' };
      }),
  };
  const shell = mockInvoke({
    ais_start: () => {
      if (opts.startFails) throw opts.startFails;
      return null;
    },
    ais_stop: () => null,
  });
  shells.push(shell);
  const settings: Settings = { ...DEFAULT_SETTINGS, ...opts.settings };
  const ops = new Ops({
    secrets: () => secrets,
    cache: () => new Cache(new MemoryKv()),
    http: () => ({ request: (req) => http.request(req) }),
    store,
    settings: () => settings,
    popout: opts.popout ?? false,
    desktop: opts.desktop ?? true,
    ais: aisNative,
    ...(opts.clock ? { clock: opts.clock } : {}),
  });
  ops.start();
  return {
    ops,
    store,
    secrets,
    shell,
    requests,
    hostCalls: () => shell.calls.filter((c) => !c.cmd.startsWith('event:')).map((c) => [c.cmd, c.args] as [string, unknown]),
    layer(on) {
      store.set({ mapLayers: { layers: { ...store.get().mapLayers.layers, ships: on } } });
    },
    async saveSecret(name, value) {
      await secrets.set(name, value);
      store.set({ secretsVersion: store.get().secretsVersion + 1 });
    },
  };
}

/** Lets the feed's awaited host calls and secret reads settle. */
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
}

function batch(...mmsis: number[]): string {
  return JSON.stringify(
    mmsis.map((m) => ({
      MessageType: 'PositionReport',
      MetaData: { MMSI: m },
      Message: { PositionReport: { Latitude: 26.5, Longitude: 56.2, Cog: 250 } },
    })),
  );
}

beforeEach(() => {
  vi.useFakeTimers();
});

describe('syncShips', () => {
  it.each<[string, RigOptions, (r: Rig) => Promise<void>, Array<[string, unknown]>, string]>([
    ['main window, layer off: the host is never called', { key: 'k' }, async (r) => {
      r.store.set({ selected: 'IRN' });
      r.layer(false);
    }, [], 'off'],
    ['layer on with a key: listen, then one start over the six areas', { key: 'k' }, async (r) => {
      r.layer(true);
      await settle();
      r.store.set({ selected: 'IRN' });
    }, [['ais_start', { key: 'k', boxes: AREAS }]], 'off'],
    ['key missing: "no-key" once, no host call, however often the store changes', {}, async (r) => {
      r.layer(true);
      await settle();
      r.store.set({ selected: 'IRN' });
      r.store.set({ selected: 'OMN' });
    }, [], 'no-key'],
    // The status stays until the host's own "connecting" replaces it.
    ['key missing then saved: one new try', {}, async (r) => {
      r.layer(true);
      await settle();
      await r.saveSecret(KEY, 'fresh');
      await settle();
      r.store.set({ selected: 'IRN' });
    }, [['ais_start', { key: 'fresh', boxes: AREAS }]], 'no-key'],
    ['an empty key counts as none', { key: '' }, async (r) => {
      r.layer(true);
    }, [], 'no-key'],
    ['layer switched off while running: stop, "off"', { key: 'k' }, async (r) => {
      r.layer(true);
      await settle();
      r.layer(false);
      await settle();
      r.store.set({ selected: 'IRN' });
    }, [['ais_start', { key: 'k', boxes: AREAS }], ['ais_stop', {}]], 'off'],
    ['source disabled: nothing, even with the layer on', { key: 'k', settings: { sources: { aisstream: { enabled: false } } } }, async (r) => {
      r.layer(true);
    }, [], 'off'],
    ['a failed start shows the host text and waits for new secrets', { key: 'k', startFails: 'No aisstream.io API key' }, async (r) => {
      r.layer(true);
      await settle();
      r.store.set({ selected: 'IRN' });
      await settle();
    }, [['ais_start', { key: 'k', boxes: AREAS }]], 'error'],
    ['already tried at this secretsVersion: switching the layer off and on tries again', { startFails: 'x' }, async (r) => {
      r.layer(true);
      await settle();
      await r.secrets.set(KEY, 'k');
      r.layer(false);
      r.layer(true);
    }, [['ais_start', { key: 'k', boxes: AREAS }]], 'error'],
    ['outside the desktop shell: "desktop-only", no host call', { key: 'k', desktop: false }, async (r) => {
      r.layer(true);
    }, [], 'desktop-only'],
    ['pop-out: listens only, never starts or stops', { key: 'k', popout: true }, async (r) => {
      r.layer(true);
      await settle();
      r.layer(false);
      await settle();
      r.layer(true);
    }, [], 'off'],
  ])('%s', async (_name, opts, act, calls, state) => {
    const r = await rig(opts);
    await act(r);
    await settle();
    expect(r.hostCalls()).toEqual(calls);
    expect(r.store.get().shipStatus.state).toBe(state);
  });

  it.each<[string, RigOptions, string, string]>([
    ['outside the desktop shell', { desktop: false }, 'desktop-only', 'Live ships need the desktop app: aisstream.io does not allow browser connections.'],
    ['without a key', {}, 'no-key', 'Add a free aisstream.io API key in Settings → API keys.'],
  ])('states its text exactly %s', async (_name, opts, state, detail) => {
    const r = await rig(opts);
    r.layer(true);
    await settle();
    expect(r.store.get().shipStatus).toEqual({ state, detail, messages: 0 });
  });

  it('acts on the state it starts with: a pop-out opened with the layer on listens at once', async () => {
    const store = createAppStore();
    store.set({ mapLayers: { layers: { ships: true } } });
    const shell = mockInvoke({});
    shells.push(shell);
    const ops = new Ops({
      secrets: () => new BrowserSecretStore(),
      cache: () => new Cache(new MemoryKv()),
      http: () => ({ request: () => Promise.reject(new Error('offline')) }),
      store,
      settings: () => DEFAULT_SETTINGS,
      popout: true,
      desktop: true,
      ais: aisNative,
    });
    ops.start();
    await settle();
    expect(shell.calls.map((c) => (c.args as { event?: string }).event)).toEqual(['ais://batch', 'ais://status']);
  });

  it('shows why a pop-out cannot listen', async () => {
    const r = await rig({ popout: true });
    const refused = mockInvoke({ 'event:listen': () => Promise.reject('event ais://batch not allowed for this window') });
    shells.push(refused);
    r.layer(true);
    await settle();
    expect(r.store.get().shipStatus).toEqual({ state: 'error', detail: 'event ais://batch not allowed for this window', messages: 0 });
    // Asked again on later changes, not in a loop of its own.
    expect(refused.calls).toHaveLength(2);
  });

  it('listens once for the window, in the pop-out too, and follows the host status there', async () => {
    for (const popout of [false, true]) {
      const r = await rig({ key: 'k', popout });
      r.layer(true);
      await settle();
      r.layer(false);
      await settle();
      r.layer(true);
      await settle();
      const listens = r.shell.calls.filter((c) => c.cmd === 'event:listen').map((c) => (c.args as { event: string }).event);
      expect(listens).toEqual(['ais://batch', 'ais://status']);
      r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 1234567 });
      expect(r.store.get().shipStatus).toEqual({
        state: 'open',
        detail: popout ? `6 areas${SHIP_TEXTS.popoutSuffix}` : '6 areas',
        messages: 1234567,
      });
    }
  });
});

describe('the host events', () => {
  it('stamps and prunes ships by the clock it is given, not the system time', async () => {
    let now = Date.UTC(2030, 0, 1);
    const r = await rig({ key: 'k', clock: { now: () => new Date(now) } });
    r.layer(true);
    await settle();
    r.shell.emit('ais://batch', batch(1));
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.ops.vessel('000000001')?.lastPos).toBe(now);
    // Only the given clock moves on: the system time has hardly changed.
    now += 45 * 60_000 + 1;
    r.shell.emit('ais://batch', batch(2));
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.store.get().ships.map((v) => v.mmsi)).toEqual(['000000002']);
  });

  it("dates the feed's last good status by the clock it is given", async () => {
    const now = Date.UTC(2030, 0, 1);
    const r = await rig({ key: 'k', clock: { now: () => new Date(now) } });
    r.layer(true);
    await settle();
    r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 1 });
    expect(r.store.get().health.find((h) => h.id === 'aisstream')?.lastOk).toBe(new Date(now).toISOString());
  });

  it('publishes at most every 1.5 s, a new array each time, pruned', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    const published: unknown[] = [];
    r.store.subscribe((s, prev) => {
      if (s.ships !== prev.ships) published.push(s.ships);
    });
    r.shell.emit('ais://batch', batch(1));
    await vi.advanceTimersByTimeAsync(1000);
    r.shell.emit('ais://batch', batch(2));
    r.shell.emit('ais://batch', 'not json');
    r.shell.emit('ais://batch', '{"not":"a list"}');
    await vi.advanceTimersByTimeAsync(499);
    expect(published).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(published).toHaveLength(1);
    expect(r.store.get().ships.map((v) => v.mmsi)).toEqual(['000000001', '000000002']);

    // Only a bad batch since then: a publish still follows, 1.5 s after it.
    const first = r.store.get().ships;
    r.shell.emit('ais://batch', '[');
    await vi.advanceTimersByTimeAsync(1500);
    expect(published).toHaveLength(2);
    expect(r.store.get().ships).not.toBe(first);
    expect(r.store.get().ships[0]).toBe(first[0]);

    // 45 minutes of silence, then another ship: the silent ones are pruned.
    await vi.advanceTimersByTimeAsync(45 * 60_000 + 1);
    r.shell.emit('ais://batch', batch(3));
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.store.get().ships.map((v) => v.mmsi)).toEqual(['000000003']);
    expect(r.ops.vessel('000000003')?.cog).toBe(250);
    expect(r.ops.vessel('000000001')).toBeUndefined();
  });

  it('keeps the source health with grouped message counts and errors', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.shell.emit('ais://batch', batch(1, 2));
    r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 1234567 });
    const health = () => r.store.get().health.find((h) => h.id === 'aisstream');
    expect(health()).toEqual({
      id: 'aisstream',
      state: 'ok',
      lastOk: new Date().toISOString(),
      detail: `2 vessels, ${(1234567).toLocaleString()} messages`,
    });
    r.shell.emit('ais://status', { state: 'error', detail: 'Stream closed by the server: bye', messages: 9 });
    expect(health()).toMatchObject({ state: 'error', lastError: 'Stream closed by the server: bye' });
    r.shell.emit('ais://status', { state: 'connecting', detail: 'x', messages: 9 });
    expect(health()?.state).toBe('error');
    // A status that is not the host's shape is dropped, not shown.
    r.shell.emit('ais://status', { state: 'weird', detail: 3 });
    expect(r.store.get().shipStatus.state).toBe('connecting');
  });

  it('turns "off" after a stop, keeping the message count, even when the stop fails', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 42 });
    r.shell.calls.length = 0;
    mockInvoke({ ais_stop: () => Promise.reject('relay gone') });
    r.layer(false);
    await settle();
    expect(r.store.get().shipStatus).toEqual({ state: 'off', detail: '', messages: 42 });
  });
});

describe('the main window\'s ship line follows only the relay it runs', () => {
  const late: Array<{ state: 'connecting' | 'open' | 'error' | 'closed'; detail: string; messages: number }> = [
    { state: 'closed', detail: 'Stopped', messages: 40 },
    { state: 'error', detail: 'Connection timed out', messages: 40 },
    { state: 'connecting', detail: 'Connecting to aisstream.io\u2026', messages: 40 },
    { state: 'open', detail: '6 areas', messages: 41 },
  ];

  it('shows ships off while they are off, whatever the host still sends', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 40 });
    r.layer(false);
    await settle();
    const off = { state: 'off', detail: '', messages: 40 };
    expect(r.store.get().shipStatus).toEqual(off);
    const health = r.store.get().health.find((h) => h.id === 'aisstream');
    for (const status of late) {
      r.shell.emit('ais://status', status);
      expect(r.store.get().shipStatus).toEqual(off);
    }
    expect(r.store.get().health.find((h) => h.id === 'aisstream')).toEqual(health);
  });

  it('after a retry shows the new connection\'s status, not the old relay\'s late "closed"', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 40 });
    await r.ops.retryShips();
    await settle();
    r.shell.emit('ais://status', { state: 'connecting', detail: 'Connecting to aisstream.io\u2026', messages: 0 });
    const open = { state: 'open', detail: '6 areas', messages: 3 };
    r.shell.emit('ais://status', open);
    r.shell.emit('ais://status', late[0]);
    expect(r.store.get().shipStatus).toEqual(open);
  });
});

describe('retryShips', () => {
  it('stops and starts again in the main window', async () => {
    const r = await rig({ key: 'k', startFails: 'x' });
    r.layer(true);
    await settle();
    await r.ops.retryShips();
    await settle();
    expect(r.hostCalls().map(([c]) => c)).toEqual(['ais_start', 'ais_stop', 'ais_start']);
  });

  it('is carried out by the main window when a pop-out asks', async () => {
    const hub = new Set<(m: unknown) => void>();
    const sent: BusMessage[] = [];
    const transport: BusTransport = {
      post: async (m: BusMessage) => {
        sent.push(m);
        for (const l of [...hub]) l(JSON.parse(JSON.stringify(m)));
      },
      listen: async (fn) => {
        hub.add(fn);
        return () => hub.delete(fn);
      },
    };
    const main = await rig({ key: 'k' });
    const pop = await rig({ key: 'k', popout: true });
    const mainBus = new WindowBus({ label: 'main', popout: false, store: main.store, transport });
    const popBus = new WindowBus({ label: 'popout-map', popout: true, store: pop.store, transport });
    mainBus.forwardToMain(main.ops, 'ops', ['retryShips']);
    popBus.forwardToMain(pop.ops, 'ops', ['retryShips']);
    await mainBus.start();
    await popBus.start();
    const open = { state: 'open' as const, detail: '6 areas', messages: 5 };
    main.store.set({ shipStatus: open });
    pop.store.set({ shipStatus: open });
    await pop.ops.retryShips();
    await settle();
    expect(sent.filter((m) => m.kind === 'call')).toMatchObject([{ path: 'ops', method: 'retryShips', from: 'popout-map' }]);
    expect(main.store.get().shipStatus).toEqual({ state: 'off', detail: '', messages: 5 });
    expect(pop.store.get().shipStatus).toEqual(open);
    mainBus.stop();
    popBus.stop();
  });
});

describe('shipViewChanged', () => {
  it.each<[string, [number, number, number, number], number, boolean]>([
    ['zoom 4.9', [10, 40, 20, 60], 4.9, false],
    ['30 by 30 degrees', [0, 0, 30, 30], 6, false],
    ['just under 900 square degrees', [0, 0, 29.9, 30], 5, true],
    ['zoom 5, 20 by 40 degrees', [10, 40, 30, 80], 5, true],
  ])('%s: view box %s', async (_name, b, zoom, added) => {
    const r = await rig({ key: 'k' });
    // While off, the view is only recorded; the next start sends it.
    r.ops.shipViewChanged(b, zoom);
    r.layer(true);
    await settle();
    const [, args] = r.hostCalls()[0] as [string, { boxes: unknown[] }];
    expect(args.boxes).toEqual(added ? [...AREAS, [[b[0], b[1]], [b[2], b[3]]]] : AREAS);
  });

  it('re-subscribes once, 2 s after the last of several moves, and drops the box when zoomed out', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.ops.shipViewChanged([10, 40, 20, 60], 6);
    await vi.advanceTimersByTimeAsync(1000);
    r.ops.shipViewChanged([11, 41, 21, 61], 6);
    await vi.advanceTimersByTimeAsync(1000);
    r.ops.shipViewChanged([12, 42, 22, 62], 6);
    await vi.advanceTimersByTimeAsync(1999);
    expect(r.hostCalls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(r.hostCalls()).toEqual([
      ['ais_start', { key: 'k', boxes: AREAS }],
      ['ais_start', { key: 'k', boxes: [...AREAS, [[12, 42], [22, 62]]] }],
    ]);
    // The same box again changes nothing; zooming out sends the areas alone.
    r.ops.shipViewChanged([12, 42, 22, 62], 7);
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.hostCalls()).toHaveLength(2);
    r.ops.shipViewChanged([-60, -180, 80, 180], 2);
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(r.hostCalls()[2]).toEqual(['ais_start', { key: 'k', boxes: AREAS }]);
  });
});

describe('a pending re-subscription ends with the feed', () => {
  const VIEW: [number, number, number, number] = [10, 40, 20, 60];
  const WITH_VIEW = [...AREAS, [[10, 40], [20, 60]]];

  // Each stop comes 500 ms into the 2 s wait after a pan to zoom 6.
  it.each<[string, (r: Rig) => Promise<unknown>, Array<[string, unknown]>]>([
    ['ships switched off', async (r) => r.layer(false), [['ais_start', { key: 'k', boxes: AREAS }], ['ais_stop', {}]]],
    // The retry's own start already carries the view; nothing follows it.
    ['a retry', (r) => r.ops.retryShips(), [
      ['ais_start', { key: 'k', boxes: AREAS }],
      ['ais_stop', {}],
      ['ais_start', { key: 'k', boxes: WITH_VIEW }],
    ]],
  ])('%s', async (_name, stop, calls) => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    r.ops.shipViewChanged(VIEW, 6);
    await vi.advanceTimersByTimeAsync(500);
    await stop(r);
    await settle();
    await vi.advanceTimersByTimeAsync(5_000);
    await settle();
    expect(r.hostCalls()).toEqual(calls);
    expect(r.store.get().shipStatus.state).toBe('off');
  });

  it('the end of a sample, the layer being off', async () => {
    const r = await rig({ key: 'k' });
    const seen = r.ops.sampleShips(10_000);
    await settle();
    await vi.advanceTimersByTimeAsync(9_000);
    r.ops.shipViewChanged(VIEW, 6);
    await vi.advanceTimersByTimeAsync(1_000);
    await seen;
    await vi.advanceTimersByTimeAsync(5_000);
    await settle();
    expect(r.hostCalls().map(([c]) => c)).toEqual(['ais_start', 'ais_stop']);
    expect(r.store.get().shipStatus.state).toBe('off');
  });

  it('ships switched off while the re-subscription is reading the key', async () => {
    const r = await rig({ key: 'k' });
    r.layer(true);
    await settle();
    let release: () => void = () => {};
    const read = r.secrets.get.bind(r.secrets);
    vi.spyOn(r.secrets, 'get').mockImplementation((name) => new Promise((done) => (release = () => done(read(name)))));
    r.ops.shipViewChanged(VIEW, 6);
    await vi.advanceTimersByTimeAsync(2_000);
    r.layer(false);
    await settle();
    release();
    await settle();
    expect(r.hostCalls()).toEqual([['ais_start', { key: 'k', boxes: AREAS }], ['ais_stop', {}]]);
    expect(r.store.get().shipStatus.state).toBe('off');
  });
});

describe('loadVesselProfile', () => {
  const ship = { mmsi: '353136000', imo: '9811000' } as Parameters<Ops['loadVesselProfile']>[0];

  it('marks the ship loading, then keeps the answer; a second call does nothing', async () => {
    const r = await rig();
    const p = r.ops.loadVesselProfile(ship);
    expect(r.store.get().shipProfiles['353136000']).toBe('loading');
    await p;
    expect(r.store.get().shipProfiles['353136000']).toBeNull();
    await r.ops.loadVesselProfile(ship);
    expect(r.requests).toHaveLength(1);
    expect(r.requests[0]?.priority).toBe(0);
  });

  it('keeps null after a failed lookup and never asks again', async () => {
    let asked = 0;
    const r = await rig({
      http: async () => {
        asked++;
        throw new Error('offline');
      },
    });
    await r.ops.loadVesselProfile(ship);
    await r.ops.loadVesselProfile(ship);
    expect(r.store.get().shipProfiles).toEqual({ '353136000': null });
    expect(asked).toBe(1);
  });
});

describe('sampleShips', () => {
  it('runs the relay for the sample with the layer off, then stops it', async () => {
    const r = await rig({ key: 'k' });
    const seen = r.ops.sampleShips(120_000);
    await settle();
    r.shell.emit('ais://batch', batch(7));
    await vi.advanceTimersByTimeAsync(120_000);
    await settle();
    expect((await seen).map((v) => v.mmsi)).toEqual(['000000007']);
    expect(r.hostCalls().map(([c]) => c)).toEqual(['ais_start', 'ais_stop']);
  });

  it('keeps the relay running until the last of overlapping samples has ended', async () => {
    const r = await rig({ key: 'k' });
    const first = r.ops.sampleShips(120_000);
    const second = r.ops.sampleShips(180_000);
    await settle();
    r.shell.emit('ais://batch', batch(7));
    await vi.advanceTimersByTimeAsync(120_000);
    await first;
    expect(r.hostCalls().map(([c]) => c)).toEqual(['ais_start']);
    r.shell.emit('ais://batch', batch(8));
    await vi.advanceTimersByTimeAsync(60_000);
    expect((await second).map((v) => v.mmsi)).toEqual(['000000007', '000000008']);
    expect(r.hostCalls().map(([c]) => c)).toEqual(['ais_start', 'ais_stop']);
  });

  it.each<[string, RigOptions, boolean]>([
    ['while the relay runs', { key: 'k' }, true],
    ['without a key', {}, false],
    ['with the source disabled', { key: 'k', settings: { sources: { aisstream: { enabled: false } } } }, false],
    ['outside the desktop shell', { key: 'k', desktop: false }, false],
  ])('returns at once %s', async (_name, opts, layerOn) => {
    const r = await rig(opts);
    if (layerOn) r.layer(true);
    await settle();
    const before = r.hostCalls().length;
    let done = false;
    void r.ops.sampleShips(120_000).then(() => (done = true));
    await settle();
    expect(done).toBe(true);
    expect(r.hostCalls()).toHaveLength(before);
  });
});
