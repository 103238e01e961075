import { IDBFactory } from 'fake-indexeddb';
import type { KvStore } from '../services/ports';
import { IndexedDbKv, KV_DATABASE, KV_OBJECT_STORE, MemoryKv, openKvStore } from './kv';

const stores: Array<[string, () => Promise<KvStore>]> = [
  ['IndexedDB', () => openKvStore(new IDBFactory())],
  ['memory', async () => new MemoryKv()],
];

describe.each(stores)('KvStore on %s', (_name, open) => {
  it('gives back what was set, and nothing for an unknown key', async () => {
    const kv = await open();
    await kv.set('workspace:u1', { settings: { modelId: 'balanced' }, list: [1, 2] });
    await kv.set('n', 0);
    await kv.set('nil', null);
    expect(await kv.get('workspace:u1')).toEqual({ settings: { modelId: 'balanced' }, list: [1, 2] });
    expect(await kv.get('n')).toBe(0);
    expect(await kv.get('nil')).toBeNull();
    expect(await kv.get('missing')).toBeUndefined();
  });

  it('replaces, deletes and keeps no link to the caller’s object', async () => {
    const kv = await open();
    const value = { a: 1 };
    await kv.set('k', value);
    value.a = 2;
    expect(await kv.get('k')).toEqual({ a: 1 });
    const read = await kv.get<{ a: number }>('k');
    read!.a = 3;
    expect(await kv.get('k')).toEqual({ a: 1 });
    await kv.set('k', 'second');
    expect(await kv.get('k')).toBe('second');
    await kv.delete('k');
    expect(await kv.get('k')).toBeUndefined();
  });
});

describe('openKvStore', () => {
  it('uses the database "kavrel" with the object store "kv", which outlives the connection', async () => {
    const factory = new IDBFactory();
    const kv = await openKvStore(factory);
    expect(kv).toBeInstanceOf(IndexedDbKv);
    await kv.set('node', 'abc123');
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = factory.open(KV_DATABASE);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const value = await new Promise((resolve) => {
      const req = db.transaction(KV_OBJECT_STORE).objectStore(KV_OBJECT_STORE).get('node');
      req.onsuccess = () => resolve(req.result);
    });
    expect(value).toBe('abc123');
    expect(await (await openKvStore(factory)).get('node')).toBe('abc123');
  });

  it('falls back to memory when IndexedDB is missing, refuses to open, or throws', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const failing = {
      open() {
        const req = { error: new DOMException('denied', 'UnknownError') } as unknown as IDBOpenDBRequest;
        setTimeout(() => req.onerror?.(new Event('error')), 0);
        return req;
      },
    } as unknown as IDBFactory;
    const throwing = {
      open() {
        throw new DOMException('not here', 'SecurityError');
      },
    } as unknown as IDBFactory;
    for (const factory of [undefined, failing, throwing]) {
      const kv = await openKvStore(factory);
      expect(kv).toBeInstanceOf(MemoryKv);
      await kv.set('k', 1);
      expect(await kv.get('k')).toBe(1);
    }
    warn.mockRestore();
  });
});
