import { MemoryKv } from '../adapters/kv';
import { BrowserSecretStore } from '../adapters/secrets';
import { BALANCED_MODEL } from '../domain/risk/models';
import type { RiskModel } from '../domain/risk/types';
import type { KvStore } from '../services/ports';
import type { RoomSession } from './collab';
import { Controller, DEFAULT_COLLAB, RUN_DEBOUNCE_MS, type ControllerDeps } from './controller';
import { createAppStore } from './store';
import { aisNative } from '../adapters/ais';
import { recordingKit } from './collabDoubles';

function build(over: Partial<ControllerDeps> = {}) {
  const store = createAppStore();
  const kv = new MemoryKv();
  const secrets = new BrowserSecretStore();
  const runScoring = vi.fn();
  let n = 0;
  const deps: ControllerDeps = {
    store,
    desktop: false,
    popout: false,
    label: 'main',
    makeSecrets: () => secrets,
    openKv: async () => kv,
    http: { request: () => Promise.reject(new Error('no network in tests')) },
    newId: () => `id-${++n}`,
    runScoring,
    collabKit: recordingKit().kit,
    ais: aisNative,
    ...over,
  };
  return { controller: new Controller(deps), store, kv, secrets, runScoring };
}

const model = (id: string, name: string): RiskModel => ({ ...BALANCED_MODEL, id, name });

describe('Controller start', () => {
  it('makes a first user with a fresh workspace at first start, and finds them again later', async () => {
    const { controller, store, kv } = build();
    await controller.start();
    const user = store.get().user!;
    expect(user).toEqual({ id: 'id-1', name: 'Analyst', color: '#4fc3ff' });
    expect(store.get().workspace).toEqual({
      userId: 'id-1',
      settings: { modelId: 'balanced', supabaseUrl: '', accountUrl: '', commercialMode: 'auto', sources: {} },
      models: [],
      collab: { mode: 'off', room: 'team', code: '', joinUrl: '' },
    });
    expect(await kv.get('users')).toEqual([user]);

    await controller.saveWorkspace({ ...store.get().workspace!, collab: { ...DEFAULT_COLLAB, mode: 'local' } });
    const again = build({ openKv: async () => kv, newId: () => 'other' });
    await again.controller.start();
    expect(again.store.get().user?.id).toBe('id-1');
    expect(again.store.get().workspace?.collab.mode).toBe('local');
  });

  it('gives a stored workspace of an older version the settings it lacks', async () => {
    const kv = new MemoryKv();
    await kv.set('users', [{ id: 'u', name: 'Ana', color: '#f00' }]);
    await kv.set('workspace:u', { userId: 'u', settings: { modelId: 'mine' } });
    const { controller, store } = build({ openKv: async () => kv });
    await controller.start();
    expect(store.get().workspace?.settings).toMatchObject({ modelId: 'mine', supabaseUrl: '', commercialMode: 'auto' });
    expect(store.get().workspace?.collab).toEqual(DEFAULT_COLLAB);
  });

  it('opens the secret store, then the key-value store, then users, then starts the desks', async () => {
    const log: string[] = [];
    const kv = new MemoryKv();
    const { controller, store } = build({
      makeSecrets: () => {
        log.push('secrets');
        return new BrowserSecretStore();
      },
      openKv: async () => {
        log.push('kv');
        return kv;
      },
    });
    store.subscribe((s, prev) => {
      if (s.user && !prev.user) log.push('users');
    });
    const started = controller.start();
    expect(controller.start()).toBe(started);
    await started;
    expect(controller.ops).not.toBeNull();
    log.push('ops');
    expect(log).toEqual(['secrets', 'kv', 'users', 'ops']);
  });

  it('the default id generator gives random UUIDs', () => {
    const c = new Controller({
      store: createAppStore(),
      desktop: false,
      popout: false,
      label: 'main',
      makeSecrets: () => new BrowserSecretStore(),
      openKv: async () => new MemoryKv(),
      http: { request: () => Promise.reject(new Error('none')) },
      collabKit: recordingKit().kit,
      ais: aisNative,
    });
    const a = c.newId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(c.newId()).not.toBe(a);
  });
});

describe('Controller workspace and settings', () => {
  it('saveWorkspace shows the workspace at once and completes only after the write', async () => {
    let release = () => {};
    const inner = new MemoryKv();
    const slow: KvStore = {
      get: (k) => inner.get(k),
      delete: (k) => inner.delete(k),
      set: async (k, v) => {
        if (k.startsWith('workspace:')) await new Promise<void>((r) => (release = r));
        await inner.set(k, v);
      },
    };
    const { controller, store } = build({ openKv: async () => slow });
    await controller.start();
    const ws = { ...controller.newWorkspace('u2'), models: [model('m', 'M')] };
    let done = false;
    const saving = controller.saveWorkspace(ws).then(() => (done = true));
    expect(store.get().workspace).toBe(ws);
    await new Promise((r) => setTimeout(r, 0));
    expect(done).toBe(false);
    release();
    await saving;
    expect(await inner.get('workspace:u2')).toEqual(ws);
  });

  describe('updateSettings', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('merges and saves, and runs one scoring 250 ms after the last of several calls', async () => {
      const { controller, store, kv, runScoring } = build();
      await controller.start();
      await controller.updateSettings({ supabaseUrl: 'https://p.supabase.co' });
      vi.advanceTimersByTime(RUN_DEBOUNCE_MS - 50);
      await controller.updateSettings({ modelId: 'gone' });
      vi.advanceTimersByTime(RUN_DEBOUNCE_MS - 1);
      expect(runScoring).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(runScoring).toHaveBeenCalledTimes(1);
      expect(runScoring).toHaveBeenCalledWith(BALANCED_MODEL);
      expect(controller.settings).toMatchObject({ supabaseUrl: 'https://p.supabase.co', modelId: 'gone' });
      const userId = store.get().user!.id;
      expect(await kv.get(`workspace:${userId}`)).toMatchObject({ settings: { supabaseUrl: 'https://p.supabase.co', modelId: 'gone' } });
    });

    it('with recompute off saves without scheduling a run', async () => {
      const { controller, runScoring } = build();
      await controller.start();
      await controller.updateSettings({ supabaseUrl: 'x' }, false);
      vi.advanceTimersByTime(10 * RUN_DEBOUNCE_MS);
      expect(runScoring).not.toHaveBeenCalled();
      expect(controller.settings.supabaseUrl).toBe('x');
    });
  });

  it('settings are the defaults without a workspace', () => {
    const { controller } = build();
    expect(controller.settings.modelId).toBe('balanced');
    expect(controller.settings.supabaseUrl).toBe('');
  });
});

describe('Controller.modelFor', () => {
  const preset = BALANCED_MODEL;
  const own = model('mine', 'Own');
  const ownShadow = model('balanced', 'Own copy of balanced');
  const shared = model('shared:x', 'Shared');
  const sharedShadow = model('mine', 'Shared copy of mine');

  it.each([
    ['a preset before an own model of that id', 'balanced', preset],
    ['an own model before a shared one of that id', 'mine', own],
    ['a shared model', 'shared:x', shared],
    ['the balanced model when no model has the id', 'nowhere', BALANCED_MODEL],
  ])('%s', async (_case, modelId, expected) => {
    const { controller, store } = build();
    await controller.start();
    controller.sharedModels = () => [shared, sharedShadow];
    store.set({ workspace: { ...store.get().workspace!, models: [ownShadow, own], settings: { ...controller.settings, modelId } } });
    expect(controller.modelFor()).toBe(expected);
  });
});

describe('Controller secrets', () => {
  it.each([
    ['trims the value', '  k-123 \n', 'k-123'],
    ['deletes when only white space is left', ' \t ', null],
    ['deletes on an empty value', '', null],
  ])('setSecret %s and raises secretsVersion by 1', async (_case, value, stored) => {
    const { controller, store, secrets } = build();
    await controller.start();
    await secrets.set('aisstream.key', 'old');
    await controller.setSecret('aisstream.key', value);
    expect(await secrets.get('aisstream.key')).toBe(stored);
    expect(store.get().secretsVersion).toBe(1);
  });

  it('deleteSecret removes and raises secretsVersion; a failed write raises nothing', async () => {
    const { controller, store, secrets } = build();
    await controller.start();
    await secrets.set('supabase.anonKey', 'a');
    await controller.deleteSecret('supabase.anonKey');
    expect(await secrets.get('supabase.anonKey')).toBeNull();
    expect(store.get().secretsVersion).toBe(1);
    vi.spyOn(secrets, 'set').mockRejectedValue("secret names are 1-64 characters: letters, digits, '.', '_' or '-'");
    await expect(controller.setSecret('bad name', 'v')).rejects.toBe(
      "secret names are 1-64 characters: letters, digits, '.', '_' or '-'",
    );
    expect(store.get().secretsVersion).toBe(1);
  });
});

describe('Controller.select', () => {
  it('sets the selection and tells the running room', () => {
    const { controller, store } = build();
    controller.select('NOR');
    expect(store.get().selected).toBe('NOR');
    const setSelected = vi.fn();
    controller.collab.session = { setSelected } as unknown as RoomSession;
    controller.select(null);
    expect(store.get().selected).toBeNull();
    expect(setSelected).toHaveBeenCalledWith(null);
  });
});
