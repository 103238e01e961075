// The page's key-value store: one IndexedDB object store, or memory when IndexedDB cannot open
// (some private browsing modes, a broken profile), so the program still runs, only forgetting.

import { base64ToBytes, bytesToBase64, invoke } from '@shell/index';
import type { KvStore, SecretStore } from '../services/ports';
import { open, seal, PREFIX } from '../services/roomCrypto';
import { randomBytes, subtle } from '../services/webCrypto';
import { DesktopSecretStore } from './secrets';

export const KV_DATABASE = 'kavrel';
export const KV_OBJECT_STORE = 'kv';

export class MemoryKv implements KvStore {
  private readonly map = new Map<string, unknown>();

  // Values are copied both ways, as IndexedDB does, so a caller's later edits never leak in.
  async get<T = unknown>(key: string): Promise<T | undefined> {
    return this.map.has(key) ? structuredClone(this.map.get(key) as T) : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    this.map.set(key, structuredClone(value));
  }

  async delete(key: string): Promise<void> {
    this.map.delete(key);
  }

  async entries(): Promise<Array<[string, unknown]>> {
    return Array.from(this.map, ([k, v]) => [k, structuredClone(v)]);
  }
}

function done<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'));
  });
}

function committed(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB transaction failed'));
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'));
  });
}

export class IndexedDbKv implements KvStore {
  constructor(private readonly db: IDBDatabase) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const tx = this.db.transaction(KV_OBJECT_STORE, 'readonly');
    return (await done(tx.objectStore(KV_OBJECT_STORE).get(key))) as T | undefined;
  }

  // Resolves only when the transaction has committed: "written" means durable, not queued.
  async set(key: string, value: unknown): Promise<void> {
    const tx = this.db.transaction(KV_OBJECT_STORE, 'readwrite');
    tx.objectStore(KV_OBJECT_STORE).put(value, key);
    await committed(tx);
  }

  async delete(key: string): Promise<void> {
    const tx = this.db.transaction(KV_OBJECT_STORE, 'readwrite');
    tx.objectStore(KV_OBJECT_STORE).delete(key);
    await committed(tx);
  }

  async entries(): Promise<Array<[string, unknown]>> {
    const tx = this.db.transaction(KV_OBJECT_STORE, 'readonly');
    const store = tx.objectStore(KV_OBJECT_STORE);
    const [keys, values] = await Promise.all([done(store.getAllKeys()), done(store.getAll())]);
    return keys.map((k, i) => [String(k), values[i]]);
  }
}

function openDatabase(factory: IDBFactory, name = KV_DATABASE, objectStore = KV_OBJECT_STORE): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = factory.open(name, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(objectStore)) req.result.createObjectStore(objectStore);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB did not open'));
  });
}

/** Opens the store on IndexedDB; falls back to memory when that is missing or fails to open. */
export async function openKvStore(factory: IDBFactory | undefined = globalThis.indexedDB): Promise<IndexedDbKv | MemoryKv> {
  if (!factory) return new MemoryKv();
  try {
    const db = await openDatabase(factory);
    // Another copy of the page upgrading the database must not be blocked by this one.
    db.onversionchange = () => db.close();
    return new IndexedDbKv(db);
  } catch (e) {
    console.warn('key-value store kept in memory:', e);
    return new MemoryKv();
  }
}

// ---- personal entries ------------------------------------------------------------------------
//
// Rooms ("collab:" entries) are personal: written sealed with the local data key, so that what
// lies in the profile's storage is ciphertext. The key itself never sits in page storage in the
// clear: the desktop program keeps it in the OS credential store; the browser build keeps it as
// a key object that the engine stores without ever handing its bytes to a script.

/** The entries sealed with the local data key, and left out of a private session's snapshot. */
export const PERSONAL_PREFIX = 'collab:';
export const NODE_ENTRY = 'node';
export const LOCAL_KEY_NAME = 'kavrel.localkey';
/** The passphrase-wrapped form: while only it exists, the key is locked and must not be remade. */
export const WRAPPED_KEY_NAME = 'kavrel.localkey.wrapped';

export const isPersonal = (key: string): boolean => key.startsWith(PERSONAL_PREFIX);

export interface DataKey {
  /** The key, made at the first run; rejects while it cannot be had (a locked store, say). */
  get(): Promise<CryptoKey>;
}

const importDataKey = (raw: Uint8Array<ArrayBuffer>) =>
  subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);

/**
 * The desktop program's key, in the OS credential store through the secret commands. A store
 * that is locked or cannot be read makes `get` fail; only a store that answers "none" (and holds
 * no wrapped key either) leads to a new key, since a new key would make every sealed room
 * unreadable.
 */
export class CredentialDataKey implements DataKey {
  private key: Promise<CryptoKey> | null = null;

  constructor(private readonly secrets: SecretStore) {}

  get(): Promise<CryptoKey> {
    this.key ??= this.load().catch((e: unknown) => {
      this.key = null; // tried again on the next use: the store may have been unlocked since
      throw e;
    });
    return this.key;
  }

  private async load(): Promise<CryptoKey> {
    let text = await this.secrets.get(LOCAL_KEY_NAME);
    if (text === null) {
      if ((await this.secrets.get(WRAPPED_KEY_NAME)) !== null) throw new Error('the local data key is locked');
      const raw = randomBytes(32);
      await this.secrets.set(LOCAL_KEY_NAME, bytesToBase64(raw));
      raw.fill(0);
      // Read back: another window may have made its own at the same moment, and the stored one wins.
      text = await this.secrets.get(LOCAL_KEY_NAME);
      if (text === null) throw new Error('the local data key could not be stored');
    }
    let raw: Uint8Array<ArrayBuffer>;
    try {
      raw = new Uint8Array(base64ToBytes(text));
    } catch {
      throw new Error('the local data key is not readable');
    }
    if (raw.length !== 32) throw new Error('the local data key is not readable');
    try {
      return await importDataKey(raw);
    } finally {
      raw.fill(0);
    }
  }
}

const KEY_DATABASE = 'kavrel-keys';
const KEY_OBJECT_STORE = 'keys';

/** The browser build's key: a non-extractable key object in a database of its own. */
export class BrowserDataKey implements DataKey {
  private key: Promise<CryptoKey> | null = null;

  constructor(private readonly factory: IDBFactory | undefined = globalThis.indexedDB) {}

  get(): Promise<CryptoKey> {
    this.key ??= this.load().catch((e: unknown) => {
      this.key = null;
      throw e;
    });
    return this.key;
  }

  private async load(): Promise<CryptoKey> {
    const fresh = () => subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    // Without a database the rooms live in memory too, so a key for this page's life is enough.
    if (!this.factory) return fresh();
    let db: IDBDatabase;
    try {
      db = await openDatabase(this.factory, KEY_DATABASE, KEY_OBJECT_STORE);
    } catch {
      // Where no database opens (some private browsing modes) the store is in memory as well.
      return fresh();
    }
    try {
      const read = db.transaction(KEY_OBJECT_STORE, 'readonly');
      const stored = await done(read.objectStore(KEY_OBJECT_STORE).get(LOCAL_KEY_NAME));
      if (stored !== undefined) {
        if (stored instanceof CryptoKey) return stored;
        throw new Error('the local data key is not readable');
      }
      const key = await fresh();
      const write = db.transaction(KEY_OBJECT_STORE, 'readwrite');
      // add, not put: a key another tab stored first is never replaced.
      write.objectStore(KEY_OBJECT_STORE).add(key, LOCAL_KEY_NAME);
      try {
        await committed(write);
        return key;
      } catch {
        const again = await done(db.transaction(KEY_OBJECT_STORE, 'readonly').objectStore(KEY_OBJECT_STORE).get(LOCAL_KEY_NAME));
        if (again instanceof CryptoKey) return again;
        throw new Error('the local data key could not be stored');
      }
    } finally {
      db.close();
    }
  }
}

/** Sealed text of a JSON value, under the data key. */
async function sealValue(key: DataKey, value: unknown): Promise<string> {
  return seal(await key.get(), JSON.stringify(value));
}

/** The value sealed in `text`; rejects, never answers "nothing", when it does not open. */
async function openValue(key: DataKey, text: string): Promise<unknown> {
  const plain = await open(await key.get(), text);
  if (plain === undefined) throw new Error('a personal entry does not open with the local data key');
  return JSON.parse(plain) as unknown;
}

/**
 * Seals personal entries on the way in and opens them on the way out; every other entry passes
 * unchanged. A personal entry that cannot be opened (no key now, another key) makes `get` reject,
 * so that no caller takes a stored room for a missing one and writes an empty room over it.
 */
export class SealingKv implements KvStore {
  constructor(
    private readonly inner: KvStore,
    private readonly key: DataKey,
  ) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const stored = await this.inner.get(key);
    if (!isPersonal(key) || stored === undefined) return stored as T | undefined;
    // Written before entries were sealed: read as it is, sealed at the next write.
    if (typeof stored !== 'string' || !stored.startsWith(PREFIX)) return stored as T;
    return (await openValue(this.key, stored)) as T;
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.inner.set(key, isPersonal(key) ? await sealValue(this.key, value) : value);
  }

  delete(key: string): Promise<void> {
    return this.inner.delete(key);
  }

  /** The entries that are not personal, as stored: what a private session's snapshot may take. */
  async entries(): Promise<Array<[string, unknown]>> {
    const inner = this.inner as Partial<{ entries(): Promise<Array<[string, unknown]>> }>;
    const all = inner.entries ? await inner.entries() : [];
    return all.filter(([k]) => !isPersonal(k));
  }
}

// ---- private sessions ------------------------------------------------------------------------
//
// A private session keeps everything in memory, seeded once from the snapshot that the last
// normal session left in the host's vault; only the three cap counters outlive it, written
// straight through to the vault so that a private session cannot overspend.

export const VAULT_COUNTERS: readonly string[] = ['x:spend', 'ratelimit:usage', 'yt:quota'];
export const SEED_ENTRY = 'seed';

/** The host's private vault (vault_get / vault_set); null deletes. */
export interface Vault {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
}

export const hostVault: Vault = {
  get: (key) => invoke<unknown>('vault_get', { key }),
  set: async (key, value) => {
    await invoke('vault_set', { key, value });
  },
};

/** What a snapshot carries: neither rooms nor the install's node id, nor what is only a cache. */
function seeded(key: string): boolean {
  return !isPersonal(key) && key !== NODE_ENTRY && !key.startsWith('cache:') && !VAULT_COUNTERS.includes(key);
}

export class PrivateKv implements KvStore {
  private readonly memory = new MemoryKv();

  constructor(private readonly vault: Vault) {}

  /** Fills the memory from a snapshot, leaving out what a snapshot may not carry. */
  async seed(entries: Record<string, unknown>): Promise<void> {
    for (const [k, v] of Object.entries(entries)) if (seeded(k)) await this.memory.set(k, v);
  }

  async get<T = unknown>(key: string): Promise<T | undefined> {
    if (!VAULT_COUNTERS.includes(key)) return this.memory.get<T>(key);
    const value = await this.vault.get(key);
    return value === null ? undefined : (value as T);
  }

  set(key: string, value: unknown): Promise<void> {
    if (VAULT_COUNTERS.includes(key)) return this.vault.set(key, value === undefined ? null : value);
    return this.memory.set(key, value);
  }

  delete(key: string): Promise<void> {
    if (VAULT_COUNTERS.includes(key)) return this.vault.set(key, null);
    return this.memory.delete(key);
  }
}

/**
 * Writes the snapshot a private session will start from: sealed with the data key when there is
 * one, else as it is. Called by a normal session just before it switches to a private one.
 */
export async function writeSeed(store: { entries(): Promise<Array<[string, unknown]>> }, vault: Vault, key?: DataKey): Promise<void> {
  const snapshot: Record<string, unknown> = {};
  for (const [k, v] of await store.entries()) if (seeded(k)) Object.defineProperty(snapshot, k, { value: v, enumerable: true, writable: true, configurable: true });
  let sealed: unknown = snapshot;
  if (key) {
    try {
      sealed = await sealValue(key, snapshot);
    } catch (e) {
      // No key to be had: the snapshot holds no personal entry, so it goes as it is.
      console.warn('private-session snapshot written unsealed:', e);
    }
  }
  await vault.set(SEED_ENTRY, sealed);
}

/** A private session's store, seeded once from the vault's snapshot. */
export async function openPrivateKv(vault: Vault, key?: DataKey): Promise<PrivateKv> {
  const kv = new PrivateKv(vault);
  try {
    const seed = await vault.get(SEED_ENTRY);
    const entries = typeof seed === 'string' && key ? await openValue(key, seed) : seed;
    if (typeof entries === 'object' && entries !== null && !Array.isArray(entries)) await kv.seed(entries as Record<string, unknown>);
  } catch (e) {
    console.warn('private session started without its snapshot:', e);
  }
  return kv;
}

export interface PageStoreOptions {
  desktop: boolean;
  /** Defaults to asking the host (desktop) or false (browser). */
  isPrivate?: () => Promise<boolean>;
  secrets?: SecretStore;
  vault?: Vault;
  factory?: IDBFactory;
}

async function hostSaysPrivate(): Promise<boolean> {
  try {
    return (await invoke<{ private?: unknown }>('privacy_status', {}))?.private === true;
  } catch {
    return false;
  }
}

/** The page's key-value store, as the controller opens it at start. */
export async function openPageStore(options: PageStoreOptions): Promise<KvStore> {
  const { desktop } = options;
  const vault = options.vault ?? hostVault;
  const key: DataKey = desktop ? new CredentialDataKey(options.secrets ?? new DesktopSecretStore()) : new BrowserDataKey(options.factory);
  const isPrivate = desktop && (await (options.isPrivate ?? hostSaysPrivate)());
  if (isPrivate) return openPrivateKv(vault, key);
  // Made at the first run, without holding up the start (a credential store can be slow to
  // answer); a failure here is tried again when a room is first stored.
  key.get().catch((e: unknown) => console.warn('local data key not available:', e));
  return new SealingKv(await openKvStore(options.factory), key);
}
