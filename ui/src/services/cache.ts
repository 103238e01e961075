// The response cache over the key-value store: fresh entries are served without asking the
// source, one fetch per key at a time, and a failing source falls back to what it gave before.

import { systemClock, type Clock, type KvStore } from './ports';

export interface CacheEntry<T> {
  value: T;
  /** Milliseconds since the epoch. */
  fetchedAt: number;
  source: string;
}

export interface CacheResult<T> extends CacheEntry<T> {
  /** Younger than its lifetime (always true for a value just fetched). */
  fresh: boolean;
  /** Served from the store rather than fetched by this call. */
  fromCache: boolean;
}

export type Fetcher<T> = () => Promise<{ value: T; source: string }>;

export const TTL = {
  days: (n: number): number => n * 86_400_000,
};

function isEntry(v: unknown): v is CacheEntry<unknown> {
  return typeof v === 'object' && v !== null && 'value' in v && typeof (v as { fetchedAt?: unknown }).fetchedAt === 'number';
}

export class Cache {
  private readonly inflight = new Map<string, Promise<CacheResult<unknown>>>();

  constructor(
    private readonly kv: KvStore,
    private readonly clock: Clock = systemClock,
  ) {}

  getOrFetch<T>(key: string, ttlMs: number, fetcher: Fetcher<T>): Promise<CacheResult<T>> {
    // Joined before the store is even read, so callers of one tick can never start two fetches.
    const running = this.inflight.get(key);
    if (running) return running as Promise<CacheResult<T>>;
    const p = this.load(key, ttlMs, fetcher).finally(() => this.inflight.delete(key));
    this.inflight.set(key, p);
    return p;
  }

  private async load<T>(key: string, ttlMs: number, fetcher: Fetcher<T>): Promise<CacheResult<T>> {
    const storeKey = `cache:${key}`;
    let stored: CacheEntry<T> | undefined;
    try {
      const raw = await this.kv.get(storeKey);
      if (isEntry(raw)) stored = raw as CacheEntry<T>;
    } catch {
      // An unreadable entry counts as none.
    }
    if (stored && this.clock.now().getTime() - stored.fetchedAt < ttlMs) {
      return { ...stored, fresh: true, fromCache: true };
    }
    let got: { value: T; source: string };
    try {
      got = await fetcher();
    } catch (e) {
      if (stored) return { ...stored, fresh: false, fromCache: true };
      throw e;
    }
    const entry: CacheEntry<T> = { value: got.value, fetchedAt: this.clock.now().getTime(), source: got.source };
    try {
      await this.kv.set(storeKey, entry);
    } catch {
      // The value is good even when the store is not; the next call simply fetches again.
    }
    return { ...entry, fresh: true, fromCache: false };
  }
}
