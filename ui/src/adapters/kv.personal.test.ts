// Personal entries sealed with the local data key, the key's life in the credential store, and a
// private session's store seeded from the vault.

import { IDBFactory } from 'fake-indexeddb';
import type { SecretStore } from '../services/ports';
import {
  BrowserDataKey,
  CredentialDataKey,
  KV_DATABASE,
  KV_OBJECT_STORE,
  LOCAL_KEY_NAME,
  MemoryKv,
  SealingKv,
  VAULT_COUNTERS,
  WRAPPED_KEY_NAME,
  openPageStore,
  openPrivateKv,
  writeSeed,
  type Vault,
} from './kv';

class TestSecrets implements SecretStore {
  readonly map = new Map<string, string>();
  locked = false;
  sets = 0;
  async get(name: string) {
    if (this.locked) throw new Error('The collection is locked');
    return this.map.get(name) ?? null;
  }
  async set(name: string, value: string) {
    if (this.locked) throw new Error('The collection is locked');
    this.sets += 1;
    this.map.set(name, value);
  }
  async delete(name: string) {
    this.map.delete(name);
  }
  async status(names: string[]) {
    return names.filter((n) => this.map.has(n));
  }
}

class TestVault implements Vault {
  readonly map = new Map<string, unknown>();
  async get(key: string) {
    return this.map.get(key) ?? null;
  }
  async set(key: string, value: unknown) {
    if (value === null) this.map.delete(key);
    else this.map.set(key, structuredClone(value));
  }
}

/** Reads an entry straight from the database, past every wrapper. */
function rawRead(factory: IDBFactory, key: string): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const req = factory.open(KV_DATABASE, 1);
    req.onsuccess = () => {
      const get = req.result.transaction(KV_OBJECT_STORE, 'readonly').objectStore(KV_OBJECT_STORE).get(key);
      get.onsuccess = () => {
        req.result.close();
        resolve(get.result);
      };
      get.onerror = () => reject(get.error);
    };
    req.onerror = () => reject(req.error);
  });
}

const ROOM = { node: 'n', clock: { ms: 1, c: 0, node: 'n' }, docs: { annotations: { a: { value: { text: 'secret plan' } } } }, seen: {}, log: [] };

describe('personal entries', () => {
  it('are ciphertext in IndexedDB and read back whole; other entries stay plain', async () => {
    const factory = new IDBFactory();
    const secrets = new TestSecrets();
    const kv = await openPageStore({ desktop: true, secrets, factory, isPrivate: async () => false });
    await kv.set('collab:Ops', ROOM);
    await kv.set('workspace:u1', { name: 'plain' });
    const raw = await rawRead(factory, 'collab:Ops');
    expect(typeof raw).toBe('string');
    expect(raw as string).toMatch(/^e1\./);
    expect(raw as string).not.toContain('secret');
    expect(await rawRead(factory, 'workspace:u1')).toEqual({ name: 'plain' });
    expect(await kv.get('collab:Ops')).toEqual(ROOM);

    // Another start of the program finds the same key and opens the room.
    const again = await openPageStore({ desktop: true, secrets, factory, isPrivate: async () => false });
    expect(await again.get('collab:Ops')).toEqual(ROOM);
    expect(secrets.sets).toBe(1);
    expect(secrets.map.get(LOCAL_KEY_NAME)).toMatch(/^[A-Za-z0-9+/]{43}=$/);
  });

  it('reads an entry written before sealing as it is, and seals it at the next write', async () => {
    const inner = new MemoryKv();
    await inner.set('collab:old', ROOM);
    const kv = new SealingKv(inner, new CredentialDataKey(new TestSecrets()));
    expect(await kv.get('collab:old')).toEqual(ROOM);
    await kv.set('collab:old', ROOM);
    expect(await inner.get('collab:old')).toMatch(/^e1\./);
  });

  it.each<[string, (s: TestSecrets) => void]>([
    ['a locked credential store', (s) => (s.locked = true)],
    ['a key that was wrapped with a passphrase', (s) => {
      s.map.delete(LOCAL_KEY_NAME);
      s.map.set(WRAPPED_KEY_NAME, 'wrapped');
    }],
    ['a stored key that is not 32 bytes of base64', (s) => s.map.set(LOCAL_KEY_NAME, 'not a key!')],
  ])('with %s: no new key, no room read as empty, no room written', async (_name, spoil) => {
    const secrets = new TestSecrets();
    const inner = new MemoryKv();
    const first = new SealingKv(inner, new CredentialDataKey(secrets));
    await first.set('collab:Ops', ROOM);
    const sealed = await inner.get('collab:Ops');
    const keyBefore = secrets.map.get(LOCAL_KEY_NAME);
    spoil(secrets);
    const setsBefore = secrets.sets;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const later = new SealingKv(inner, new CredentialDataKey(secrets));
    await expect(later.get('collab:Ops')).rejects.toThrow();
    await expect(later.set('collab:Ops', { empty: true })).rejects.toThrow();
    expect(await inner.get('collab:Ops')).toBe(sealed);
    expect(secrets.sets).toBe(setsBefore);
    if (!secrets.locked && secrets.map.has(LOCAL_KEY_NAME)) expect(secrets.map.get(LOCAL_KEY_NAME)).not.toBe(keyBefore);
    warn.mockRestore();
  });

  it('tries the credential store again once it is unlocked', async () => {
    const secrets = new TestSecrets();
    const inner = new MemoryKv();
    await new SealingKv(inner, new CredentialDataKey(secrets)).set('collab:Ops', ROOM);
    secrets.locked = true;
    const kv = new SealingKv(inner, new CredentialDataKey(secrets));
    await expect(kv.get('collab:Ops')).rejects.toThrow('locked');
    secrets.locked = false;
    expect(await kv.get('collab:Ops')).toEqual(ROOM);
  });

  it('rejects a sealed entry that another key made, rather than answering "nothing"', async () => {
    const inner = new MemoryKv();
    await new SealingKv(inner, new CredentialDataKey(new TestSecrets())).set('collab:Ops', ROOM);
    await expect(new SealingKv(inner, new CredentialDataKey(new TestSecrets())).get('collab:Ops')).rejects.toThrow(
      'does not open',
    );
  });

  it('in the browser build keeps one key object across starts, never its bytes', async () => {
    const factory = new IDBFactory();
    const kv = await openPageStore({ desktop: false, factory });
    await kv.set('collab:Ops', ROOM);
    const key = await new BrowserDataKey(factory).get();
    expect(key.extractable).toBe(false);
    const again = await openPageStore({ desktop: false, factory });
    expect(await again.get('collab:Ops')).toEqual(ROOM);
    expect(await rawRead(factory, 'collab:Ops')).toMatch(/^e1\./);
  });

  it('in a browser whose databases do not open, still keeps rooms for the life of the page', async () => {
    const broken = { open: () => { throw new Error('denied'); } } as unknown as IDBFactory;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const kv = await openPageStore({ desktop: false, factory: broken });
    await kv.set('collab:Ops', ROOM);
    expect(await kv.get('collab:Ops')).toEqual(ROOM);
    warn.mockRestore();
  });
});

describe('a private session', () => {
  async function normalSession() {
    const secrets = new TestSecrets();
    const factory = new IDBFactory();
    const kv = await openPageStore({ desktop: true, secrets, factory, isPrivate: async () => false });
    await kv.set('collab:Ops', ROOM);
    await kv.set('node', 'install-node');
    await kv.set('workspace:u1', { settings: { theme: 'dark' } });
    await kv.set('users', [{ id: 'u1' }]);
    await kv.set('cache:wiki:FRA', { big: 'x'.repeat(100) });
    return { secrets, factory, kv };
  }

  it('starts from the sealed snapshot, without rooms, the node id or caches', async () => {
    const { secrets, factory } = await normalSession();
    const vault = new TestVault();
    // As the controller holds it: the page's store, sealing wrapper and all.
    const page = (await openPageStore({ desktop: true, secrets, factory, isPrivate: async () => false })) as SealingKv;
    await writeSeed(page, vault, new CredentialDataKey(secrets));
    const seed = vault.map.get('seed');
    expect(seed).toMatch(/^e1\./);
    expect(seed as string).not.toContain('dark');

    const kv = await openPageStore({ desktop: true, secrets, vault, factory, isPrivate: async () => true });
    expect(await kv.get('workspace:u1')).toEqual({ settings: { theme: 'dark' } });
    expect(await kv.get('users')).toEqual([{ id: 'u1' }]);
    for (const gone of ['collab:Ops', 'node', 'cache:wiki:FRA']) expect(await kv.get(gone)).toBeUndefined();
    // Everything it writes stays in memory.
    await kv.set('workspace:u1', { settings: { theme: 'light' } });
    await kv.set('collab:private', ROOM);
    expect(await rawRead(factory, 'workspace:u1')).toEqual({ settings: { theme: 'dark' } });
    expect(await rawRead(factory, 'collab:private')).toBeUndefined();
  });

  it('drops personal entries even from a snapshot that carries them', async () => {
    const vault = new TestVault();
    vault.map.set('seed', { 'collab:Ops': ROOM, node: 'n', favourites: ['FRA'] });
    const kv = await openPrivateKv(vault);
    expect(await kv.get('collab:Ops')).toBeUndefined();
    expect(await kv.get('node')).toBeUndefined();
    expect(await kv.get('favourites')).toEqual(['FRA']);
  });

  it('passes the three counters straight through to the vault', async () => {
    const vault = new TestVault();
    const kv = await openPrivateKv(vault);
    for (const counter of VAULT_COUNTERS) {
      await kv.set(counter, { day: '2026-12-15', used: 3 });
      expect(vault.map.get(counter)).toEqual({ day: '2026-12-15', used: 3 });
      vault.map.set(counter, { day: '2026-12-15', used: 4 });
      expect(await kv.get(counter)).toEqual({ day: '2026-12-15', used: 4 });
      await kv.delete(counter);
      expect(vault.map.has(counter)).toBe(false);
      expect(await kv.get(counter)).toBeUndefined();
    }
  });

  it('starts empty when the snapshot does not open', async () => {
    const vault = new TestVault();
    vault.map.set('seed', 'e1.AAAAAAAAAAAAAAAA.AAAA');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const kv = await openPrivateKv(vault, new CredentialDataKey(new TestSecrets()));
    expect(await kv.get('workspace:u1')).toBeUndefined();
    warn.mockRestore();
  });
});
