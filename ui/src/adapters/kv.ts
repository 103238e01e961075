// The page's key-value store: one IndexedDB object store, or memory when IndexedDB cannot open
// (some private browsing modes, a broken profile), so the program still runs, only forgetting.

import type { KvStore } from '../services/ports';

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
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = factory.open(KV_DATABASE, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(KV_OBJECT_STORE)) req.result.createObjectStore(KV_OBJECT_STORE);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB did not open'));
  });
}

/** Opens the store on IndexedDB; falls back to memory when that is missing or fails to open. */
export async function openKvStore(factory: IDBFactory | undefined = globalThis.indexedDB): Promise<KvStore> {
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
