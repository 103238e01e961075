import { mockInvoke } from '@shell/index';
import { MemoryKv } from '../adapters/kv';
import { list, type ReplicaState } from '../domain/collab/crdt';
import { BrowserSecretStore } from '../adapters/secrets';
import { Controller } from './controller';
import { createAppStore, type AppStore } from './store';
import { MIRROR_MS, WindowBus, type BusMessage, type BusTransport } from './windowBus';
import { aisNative } from '../adapters/ais';
import { defaultCollabKit } from './collabKit';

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
    collabKit: defaultCollabKit,
    ais: aisNative,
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

  it('by default the main window shows, unminimises and focuses itself through the shell', async () => {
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
      await new WindowBus({ label: 'main', popout: false, store, transport: net.transport() }).start();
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
