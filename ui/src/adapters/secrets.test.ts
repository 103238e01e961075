import { mockInvoke } from '@shell/index';
import type { SecretStore } from '../services/ports';
import { BrowserSecretStore, DesktopSecretStore } from './secrets';

/** The host's four secret commands over an in-memory credential store. */
function fakeHost() {
  const vault = new Map<string, string>();
  const shell = mockInvoke({
    secret_get: ({ name }) => vault.get(String(name)) ?? null,
    secret_set: ({ name, value }) => void vault.set(String(name), String(value)),
    secret_delete: ({ name }) => void vault.delete(String(name)),
    secret_status: ({ names }) => (names as string[]).filter((n) => vault.has(n)),
  });
  return { shell, vault };
}

const adapters: Array<[string, () => { store: SecretStore; done: () => void }]> = [
  [
    'desktop',
    () => {
      const { shell } = fakeHost();
      return { store: new DesktopSecretStore(), done: () => shell.restore() };
    },
  ],
  ['browser', () => ({ store: new BrowserSecretStore(), done: () => {} })],
];

describe.each(adapters)('SecretStore (%s)', (_name, make) => {
  it('stores, reads, lists and deletes', async () => {
    const { store, done } = make();
    try {
      expect(await store.get('aisstream.key')).toBeNull();
      await store.set('aisstream.key', 'k-1');
      await store.set('supabase.anonKey', '');
      expect(await store.get('aisstream.key')).toBe('k-1');
      expect(await store.get('supabase.anonKey')).toBe('');
      expect(await store.status(['x.bearer', 'supabase.anonKey', 'aisstream.key'])).toEqual(['supabase.anonKey', 'aisstream.key']);
      await store.delete('aisstream.key');
      await store.delete('aisstream.key');
      expect(await store.get('aisstream.key')).toBeNull();
    } finally {
      done();
    }
  });
});

describe('DesktopSecretStore', () => {
  it('uses the host commands and passes their failure text on', async () => {
    const shell = mockInvoke({
      secret_set: () => {
        throw "secret names are 1-64 characters: letters, digits, '.', '_' or '-'";
      },
    });
    try {
      await expect(new DesktopSecretStore().set('bad name', 'v')).rejects.toBe(
        "secret names are 1-64 characters: letters, digits, '.', '_' or '-'",
      );
      expect(shell.calls).toEqual([{ cmd: 'secret_set', args: { name: 'bad name', value: 'v' } }]);
    } finally {
      shell.restore();
    }
  });
});

describe('BrowserSecretStore', () => {
  it('keeps secrets out of local storage and IndexedDB', async () => {
    const setItem = vi.fn();
    vi.stubGlobal('localStorage', { setItem, getItem: vi.fn() });
    vi.stubGlobal('indexedDB', { open: vi.fn() });
    try {
      await new BrowserSecretStore().set('aisstream.key', 'k');
      expect(setItem).not.toHaveBeenCalled();
      expect((globalThis.indexedDB as unknown as { open: ReturnType<typeof vi.fn> }).open).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
