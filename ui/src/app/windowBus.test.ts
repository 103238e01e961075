import { mockInvoke } from '@shell/index';
import { MemoryKv } from '../adapters/kv';
import { list, type ReplicaState } from '../domain/collab/crdt';
import { BrowserSecretStore } from '../adapters/secrets';
import { BALANCED_MODEL } from '../domain/risk/models';
import type { KvStore } from '../services/ports';
import { Controller, type ControllerDeps } from './controller';
import { createAppStore, type AppStore } from './store';
import { MAIN_WINDOW, MIRROR_MS, WindowBus, type BusMessage, type BusTransport } from './windowBus';
import { aisNative } from '../adapters/ais';
import { bringForward } from '../adapters/windows';
import { localRoomKit } from './collabDoubles';

/** Plays the host's event facility: every window hears every message, its own included. */
function hub() {
  const listeners = new Set<(msg: unknown) => void>();
  const log: BusMessage[] = [];
  const transport = (): BusTransport => ({
    async post(msg) {
      log.push(msg);
      const wire = JSON.parse(JSON.stringify(msg)) as unknown;
      for (const l of [...listeners]) queueMicrotask(() => l(wire));
    },
    async listen(cb) {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
  });
  return { transport, log };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function window(
  label: string,
  popout: boolean,
  net: ReturnType<typeof hub>,
  focusMain = vi.fn(async () => {}),
  kv = new MemoryKv(),
  more: Partial<ControllerDeps> = {},
) {
  const store = createAppStore();
  const controller = new Controller({
    store,
    desktop: true,
    popout,
    label,
    makeSecrets: () => new BrowserSecretStore(),
    openKv: async () => kv,
    http: { request: () => Promise.reject(new Error('no network in tests')) },
    busTransport: net.transport(),
    focusMain,
    collabKit: localRoomKit(),
    ais: aisNative,
    ...more,
  });
  return { store, kv, controller, focusMain };
}

describe('window bus between a main window and a pop-out', () => {
  it('a pop-out waits for the main window state, then its desks start', async () => {
    const net = hub();
    const main = window('main', false, net);
    await main.controller.start();
    const pop = window('popout-map', true, net);
    let popStarted = false;
    const starting = pop.controller.start().then(() => (popStarted = true));
    await settle();
    await starting;
    expect(popStarted).toBe(true);
    expect(pop.store.get().user).toEqual(main.store.get().user);
    expect(pop.store.get().workspace).toEqual(main.store.get().workspace);
    expect(net.log.map((m) => m.kind)).toEqual(['hello', 'state']);
  });

  it('a forwarded call runs in the main window and resolves with its result', async () => {
    const net = hub();
    const main = window('main', false, net);
    await main.controller.start();
    const pop = window('popout-globe', true, net);
    await pop.controller.start();
    const ws = { ...pop.store.get().workspace!, collab: { mode: 'local' as const, room: 'ops', code: 'pw', joinUrl: '' } };
    await pop.controller.saveWorkspace(ws);
    expect(main.store.get().workspace).toEqual(ws);
    expect(await main.kv.get(`workspace:${ws.userId}`)).toEqual(ws);
    // The pop-out's own store of workspaces is never written; its copy comes by the mirror.
    expect(await pop.kv.get(`workspace:${ws.userId}`)).toBeUndefined();
  });

  it('a forwarded call that fails in the main window rejects with its message', async () => {
    const net = hub();
    const mainStore = createAppStore();
    const main = new WindowBus({ label: 'main', popout: false, store: mainStore, transport: net.transport() });
    const pop = new WindowBus({ label: 'popout-x', popout: true, store: createAppStore(), transport: net.transport() });
    const mainDesk = {
      retryShips: async () => {
        throw new Error('No AISStream API key');
      },
      sum: (a: number, b: number) => a + b,
    };
    const popDesk = { retryShips: async () => 'ran in the pop-out', sum: (_a: number, _b: number) => -1 };
    main.forwardToMain(mainDesk, 'ops', ['retryShips', 'sum']);
    pop.forwardToMain(popDesk, 'ops', ['retryShips', 'sum']);
    await main.start();
    await pop.start();
    await expect(popDesk.retryShips()).rejects.toThrow('No AISStream API key');
    await expect(popDesk.sum(2, 3)).resolves.toBe(5);
    expect(mainDesk.sum(1, 1)).toBe(2);
  });

  it('the collaboration panel asked for in a pop-out opens in the main window, brought to the front', async () => {
    const net = hub();
    const main = window('main', false, net);
    await main.controller.start();
    const pop = window('popout-map', true, net);
    await pop.controller.start();
    pop.store.set({ panel: 'collab' });
    expect(pop.store.get().panel).toBe('none');
    await settle();
    expect(main.store.get().panel).toBe('collab');
    expect(main.focusMain).toHaveBeenCalledTimes(1);
    expect(net.log.at(-1)).toEqual({ kind: 'ui', from: 'popout-map', what: 'collab' });
    // The panel is the main window's own: it is not mirrored back into the pop-out.
    await new Promise((r) => setTimeout(r, MIRROR_MS + 20));
    expect(pop.store.get().panel).toBe('none');
  });

  it("notes written in the main window's and a pop-out's offline rooms are all kept", async () => {
    // Both windows' pages open the one store of the program.
    const kv = new MemoryKv();
    const net = hub();
    const main = window('main', false, net, undefined, kv);
    await main.controller.start();
    const pop = window('popout-map', true, net, undefined, kv);
    await pop.controller.start();
    const target = { kind: 'country' as const, iso3: 'NOR' };
    const stored = async () => {
      const room = await kv.get<ReplicaState>('collab:private');
      return room ? list(room, 'annotations').map((r) => r['text'] as string).sort() : [];
    };
    // Each window reads its offline room before the other one writes, as two open windows do.
    main.controller.docs('annotations');
    pop.controller.docs('annotations');
    await settle();

    await main.controller.addAnnotation(target, 'from main', []);
    await vi.waitFor(async () => expect(await stored()).toEqual(['from main']), { timeout: 5_000 });
    await pop.controller.addAnnotation(target, 'from the pop-out', []);
    await vi.waitFor(async () => expect(await stored()).toContain('from the pop-out'), { timeout: 5_000 });
    expect(await stored()).toEqual(['from main', 'from the pop-out']);
    await main.controller.addAnnotation(target, 'main again', []);
    await vi.waitFor(async () => expect(await stored()).toContain('main again'), { timeout: 5_000 });
    expect(await stored()).toEqual(['from main', 'from the pop-out', 'main again']);
    // A window's own list takes in the other's notes when it saves.
    expect(main.controller.docs('annotations').map((r) => r['text']).sort()).toEqual(await stored());
  });

  it('the main window brought forward through the shell shows, unminimises and focuses itself', async () => {
    const shell = mockInvoke({
      'window:show': () => null,
      'window:unminimize': () => {
        throw 'window is not minimised';
      },
      'window:set_focus': () => null,
    });
    try {
      const net = hub();
      const store = createAppStore();
      const focusMain = () => bringForward(MAIN_WINDOW);
      await new WindowBus({ label: 'main', popout: false, store, transport: net.transport(), focusMain }).start();
      await net.transport().post({ kind: 'ui', from: 'popout-map', what: 'collab' });
      await settle();
      expect(store.get().panel).toBe('collab');
      expect(shell.calls).toEqual([
        { cmd: 'window:show', args: { label: 'main' } },
        { cmd: 'window:unminimize', args: { label: 'main' } },
        { cmd: 'window:set_focus', args: { label: 'main' } },
      ]);
    } finally {
      shell.restore();
    }
  });

  describe('mirroring', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    async function pair() {
      const net = hub();
      const mainStore = createAppStore();
      const popStore: AppStore = createAppStore();
      const main = new WindowBus({ label: 'main', popout: false, store: mainStore, transport: net.transport() });
      const pop = new WindowBus({ label: 'popout-map', popout: true, store: popStore, transport: net.transport() });
      await main.start();
      await pop.start();
      await vi.advanceTimersByTimeAsync(0);
      return { net, mainStore, popStore };
    }

    it('sends the shared fields but never the room, the ships or the panel', async () => {
      const { mainStore, popStore } = await pair();
      mainStore.set({
        secretsVersion: 4,
        selected: 'IRN',
        mapLayers: { layers: { ships: true } },
        collab: { status: 'open', peers: [], identity: null, version: 9 },
        ships: [{ mmsi: '211234560' } as never],
        shipStatus: { state: 'open', detail: 'x', messages: 5 },
        shipProfiles: { '211234560': null },
        panel: 'collab',
      });
      await vi.advanceTimersByTimeAsync(MIRROR_MS);
      const s = popStore.get();
      expect(s.secretsVersion).toBe(4);
      expect(s.selected).toBe('IRN');
      expect(s.mapLayers.layers['ships']).toBe(true);
      expect(s.collab).toEqual({ status: 'off', peers: [], identity: null, version: 0 });
      expect(s.ships).toEqual([]);
      expect(s.shipStatus.state).toBe('off');
      expect(s.shipProfiles).toEqual({});
      expect(s.panel).toBe('none');
    });

    it('sends at most one state per 250 ms, holding only what changed', async () => {
      const { net, mainStore, popStore } = await pair();
      const states = () => net.log.filter((m) => m.kind === 'state') as Array<Extract<BusMessage, { kind: 'state' }>>;
      expect(states()).toHaveLength(1); // the answer to hello, with everything
      for (let i = 1; i <= 10; i++) {
        mainStore.set({ secretsVersion: i });
        await vi.advanceTimersByTimeAsync(20);
      }
      // 200 ms of changes: the first leaves once 250 ms have passed since the answer to hello.
      await vi.advanceTimersByTimeAsync(MIRROR_MS);
      const sent = states().slice(1);
      expect(sent.length).toBeLessThanOrEqual(2);
      expect(sent.at(-1)?.state).toEqual({ secretsVersion: 10 });
      expect(popStore.get().secretsVersion).toBe(10);
    });

    it('stays silent while no pop-out has said hello', async () => {
      const net = hub();
      const mainStore = createAppStore();
      const main = new WindowBus({ label: 'main', popout: false, store: mainStore, transport: net.transport() });
      await main.start();
      mainStore.set({ secretsVersion: 1 });
      await vi.advanceTimersByTimeAsync(MIRROR_MS * 4);
      expect(net.log).toEqual([]);
    });
  });

  it('drops malformed messages and its own', async () => {
    const net = hub();
    const store = createAppStore();
    const pop = new WindowBus({ label: 'popout-a', popout: true, store, transport: net.transport() });
    await pop.start();
    const t = net.transport();
    await t.post({ kind: 'state', from: 'main', state: 'not an object' } as unknown as BusMessage);
    await t.post({ kind: 'state', state: { secretsVersion: 3 } } as unknown as BusMessage);
    await t.post({ kind: 'state', from: 'popout-b', state: { secretsVersion: 5 } });
    await t.post({ kind: 'unknown', from: 'main' } as unknown as BusMessage);
    await settle();
    expect(store.get().secretsVersion).toBe(0);
  });
});

describe('two windows of one user are replicas of their own', () => {
  // One millisecond for every window, so that edits made at once carry equal times.
  const clock = { now: () => new Date('2026-12-15T10:11:12.345Z') };
  const target = { kind: 'country' as const, iso3: 'NOR' };
  // Written in one millisecond, notes list by their random keys: compare them as sets.
  const texts = (w: { controller: Controller }) => w.controller.docs('annotations').map((r) => r['text'] as string).sort();
  const modelNames = (w: { controller: Controller }) => w.controller.docs('models').map((r) => r['name']);

  /** One window's handle on the shared store, whose writes of rooms can be held as if still under way. */
  function handle(kv: MemoryKv) {
    let held: Array<() => void> | null = null;
    const windowKv: KvStore = {
      get: (key) => kv.get(key),
      set: (key, value) =>
        held && key.startsWith('collab:')
          ? new Promise<void>((done) => held!.push(() => void kv.set(key, value).then(done)))
          : kv.set(key, value),
      delete: (key) => kv.delete(key),
    };
    const release = () => {
      const waiting = held ?? [];
      held = null;
      for (const write of waiting) write();
    };
    return { windowKv, hold: () => (held = []), release };
  }

  /** A tab of the browser build: no window bus, and the label every such tab has. */
  function tab(kv: MemoryKv, windowId: string) {
    const h = handle(kv);
    const w = window('main', false, hub(), undefined, kv, {
      desktop: false,
      busTransport: null,
      openKv: async () => h.windowKv,
      windowId: async () => windowId,
      clock,
    });
    return { ...w, ...h };
  }

  it('two tabs in a room between windows: the later one gets what the first holds, and a tie of one note settles alike', async () => {
    const kv = new MemoryKv();
    const a = tab(kv, 'tab-a');
    await a.controller.start();
    const b = tab(kv, 'tab-b');
    await b.controller.start();
    try {
      await a.controller.startCollab('local', 'team', 'two tabs', '');
      // The first tab's note is not yet written when the second tab reads the room.
      a.hold();
      await a.controller.addAnnotation(target, 'early', []);
      await b.controller.startCollab('local', 'team', 'two tabs', '');
      a.release();
      await vi.waitFor(() => expect(texts(b)).toEqual(['early']), { timeout: 3_000 });
      await b.controller.addAnnotation(target, 'late', []);
      await vi.waitFor(() => expect(texts(a)).toEqual(['early', 'late']), { timeout: 3_000 });
      expect(texts(b)).toEqual(['early', 'late']);
      expect(a.store.get().collab.peers.map((p) => p.node)).toEqual([b.store.get().collab.identity!.node]);
      expect(b.store.get().collab.peers.map((p) => p.node)).toEqual([a.store.get().collab.identity!.node]);

      // Both edit one document in the same millisecond, before either hears of the other's edit.
      const model = { ...BALANCED_MODEL, id: 'calm' };
      await Promise.all([
        a.controller.shareModel({ ...model, name: 'from tab a' }),
        b.controller.shareModel({ ...model, name: 'from tab b' }),
      ]);
      await vi.waitFor(
        async () => {
          const stored = await kv.get<ReplicaState>('collab:team');
          expect(stored && list(stored, 'models').map((r) => r['name'])).toEqual(modelNames(a));
          expect(modelNames(b)).toEqual(modelNames(a));
        },
        { timeout: 5_000 },
      );
      expect(modelNames(a)).toHaveLength(1);
    } finally {
      await a.controller.stopCollab();
      await b.controller.stopCollab();
    }
  }, 20_000);

  it("the main window's and a pop-out's offline rooms settle a tie of one note alike", async () => {
    const kv = new MemoryKv();
    const net = hub();
    const main = window('main', false, net, undefined, kv, { clock });
    await main.controller.start();
    const pop = window('popout-map', true, net, undefined, kv, { clock });
    await pop.controller.start();
    main.controller.docs('models');
    pop.controller.docs('models');
    await settle();
    const stored = async () => {
      const room = await kv.get<ReplicaState>('collab:private');
      return room ? list(room, 'annotations').map((r) => r['text'] as string) : [];
    };

    const model = { ...BALANCED_MODEL, id: 'calm' };
    await Promise.all([
      main.controller.shareModel({ ...model, name: 'from main' }),
      pop.controller.shareModel({ ...model, name: 'from the pop-out' }),
    ]);
    // Each window saves again after the other has saved, so each has merged the other's edit.
    for (const [w, text] of [[main, 'one'], [pop, 'two'], [main, 'three']] as const) {
      await w.controller.addAnnotation(target, text, []);
      await vi.waitFor(async () => expect(await stored()).toContain(text), { timeout: 5_000 });
    }
    const room = await kv.get<ReplicaState>('collab:private');
    const storedNames = list(room!, 'models').map((r) => r['name']);
    expect(storedNames).toHaveLength(1);
    expect(modelNames(main)).toEqual(storedNames);
    expect(modelNames(pop)).toEqual(storedNames);
  }, 20_000);
});
