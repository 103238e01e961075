import { DEFAULT_SETTINGS, type Settings } from '../domain/workspace';
import { Cache } from '../services/cache';
import { MemoryKv } from '../adapters/kv';
import { BrowserSecretStore } from '../adapters/secrets';
import type { HttpPort } from '../services/ports';
import { SOURCE_TERMS } from '../services/terms';
import { Ops } from './ops';
import { createAppStore, type AppState } from './store';
import { aisNative } from '../adapters/ais';

function makeOps(settings: Partial<Settings> = {}) {
  const store = createAppStore();
  const secrets = new BrowserSecretStore();
  const cache = new Cache(new MemoryKv());
  const http: HttpPort = { request: () => Promise.reject(new Error('no network in tests')) };
  const s: Settings = { ...DEFAULT_SETTINGS, ...settings };
  const ops = new Ops({
    secrets: () => secrets,
    cache: () => cache,
    http: () => http,
    store,
    settings: () => s,
    popout: false,
    desktop: true,
    ais: aisNative,
  });
  return { ops, store };
}

describe('Ops.enabled', () => {
  afterEach(() => {
    delete (SOURCE_TERMS as Record<string, unknown>)['nc-source'];
  });

  it.each([
    ['aisstream with no switch', 'aisstream', {}, true],
    ['aisstream switched off', 'aisstream', { sources: { aisstream: { enabled: false } } }, false],
    ['aisstream in commercial mode', 'aisstream', { commercialMode: 'on' }, true],
    ['aisstream with an account server and "auto"', 'aisstream', { accountUrl: 'https://acct.example' }, true],
    ['a non-commercial source, mode off', 'nc-source', { commercialMode: 'off', accountUrl: 'https://acct.example' }, true],
    ['a non-commercial source, mode on', 'nc-source', { commercialMode: 'on' }, false],
    ['a non-commercial source, "auto" with an account server', 'nc-source', { accountUrl: 'https://acct.example' }, false],
    ['a non-commercial source, "auto" without one', 'nc-source', { accountUrl: '' }, true],
    ['a source without terms in commercial mode', 'unlisted', { commercialMode: 'on' }, true],
    ['a switch set to true', 'unlisted', { sources: { unlisted: { enabled: true } } }, true],
  ] as const)('%s', (_case, id, settings, expected) => {
    (SOURCE_TERMS as Record<string, { commercialUse: boolean }>)['nc-source'] = { commercialUse: false };
    expect(makeOps(settings as Partial<Settings>).ops.enabled(id)).toBe(expected);
  });
});

describe('Ops.health', () => {
  it('creates the record as idle, merges patches, removes fields patched to undefined', () => {
    const { ops, store } = makeOps();
    ops.health('aisstream', {});
    expect(store.get().health).toEqual([{ id: 'aisstream', state: 'idle' }]);
    ops.health('gdelt', { state: 'error', lastError: 'HTTP 503 from api.gdeltproject.org: ' });
    ops.health('aisstream', { state: 'ok', lastOk: '2025-01-01T00:00:00.000Z', detail: '3 vessels, 1,200 messages' });
    ops.health('gdelt', { state: 'ok', lastError: undefined });
    expect(store.get().health).toEqual([
      { id: 'aisstream', state: 'ok', lastOk: '2025-01-01T00:00:00.000Z', detail: '3 vessels, 1,200 messages' },
      { id: 'gdelt', state: 'ok' },
    ]);
  });

  it('never throws, even when the store does', () => {
    const { ops, store } = makeOps();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(store, 'set').mockImplementation(() => {
      throw new Error('listener failed');
    });
    expect(() => ops.health('x', { state: 'ok' })).not.toThrow();
    err.mockRestore();
  });
});

describe('Ops.start', () => {
  it('hands the state at start, then every store change, to syncShips; a second start adds nothing', () => {
    const seen: AppState[] = [];
    class Probe extends Ops {
      protected override syncShips(s: AppState): void {
        seen.push(s);
      }
    }
    const { store } = makeOps();
    const ops = new Probe({
      secrets: () => new BrowserSecretStore(),
      cache: () => new Cache(new MemoryKv()),
      http: () => ({ request: () => Promise.reject(new Error('none')) }),
      store,
      settings: () => DEFAULT_SETTINGS,
      popout: false,
      desktop: true,
      ais: aisNative,
    });
    store.set({ secretsVersion: 1 });
    ops.start();
    ops.start();
    store.set({ secretsVersion: 2 });
    expect(seen.map((s) => s.secretsVersion)).toEqual([1, 2]);
  });
});
