import { MemoryKv } from '../adapters/kv';
import { Cache, TTL } from './cache';
import type { Clock } from './ports';

function setup(startMs = 1_000_000) {
  let now = startMs;
  const clock: Clock = { now: () => new Date(now) };
  const kv = new MemoryKv();
  return { kv, cache: new Cache(kv, clock), advance: (ms: number) => (now += ms), now: () => now };
}

const ok = <T>(value: T, source = 'src') => vi.fn(async () => ({ value, source }));

describe('Cache.getOrFetch', () => {
  it('fetches once, stores under "cache:" + key, then serves the fresh entry', async () => {
    const { kv, cache, now } = setup();
    const fetcher = ok({ n: 1 }, 'worldbank');
    const first = await cache.getOrFetch('wb:NOR', 60_000, fetcher);
    expect(first).toEqual({ value: { n: 1 }, fetchedAt: now(), source: 'worldbank', fresh: true, fromCache: false });
    expect(await kv.get('cache:wb:NOR')).toEqual({ value: { n: 1 }, fetchedAt: now(), source: 'worldbank' });
    const second = await cache.getOrFetch('wb:NOR', 60_000, ok({ n: 2 }));
    expect(second).toEqual({ ...first, fromCache: true });
    expect(fetcher).toHaveBeenCalledTimes(1);
  });

  it('fetches again once the entry is as old as its lifetime', async () => {
    const { cache, advance } = setup();
    await cache.getOrFetch('k', 1000, ok('old'));
    advance(999);
    expect((await cache.getOrFetch('k', 1000, ok('new'))).value).toBe('old');
    advance(1);
    const r = await cache.getOrFetch('k', 1000, ok('new'));
    expect(r).toMatchObject({ value: 'new', fresh: true, fromCache: false });
  });

  it('lets concurrent callers of one key share a single fetch', async () => {
    const { cache } = setup();
    let release: (v: { value: string; source: string }) => void = () => {};
    const fetcher = vi.fn(() => new Promise<{ value: string; source: string }>((r) => (release = r)));
    const a = cache.getOrFetch('k', 1000, fetcher);
    const b = cache.getOrFetch('k', 1000, fetcher);
    const other = cache.getOrFetch('j', 1000, ok('j'));
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    release({ value: 'v', source: 's' });
    expect((await a).value).toBe('v');
    expect((await b).value).toBe('v');
    expect((await other).value).toBe('j');
    expect(fetcher).toHaveBeenCalledTimes(1);
  });

  it('stores a fetched null like any value and serves it fresh', async () => {
    const { kv, cache } = setup();
    await cache.getOrFetch('vessel::123', TTL.days(30), ok(null, 'wikidata'));
    expect(await kv.get('cache:vessel::123')).toMatchObject({ value: null, source: 'wikidata' });
    const again = vi.fn(async () => ({ value: 'x', source: 'wikidata' }));
    const r = await cache.getOrFetch('vessel::123', TTL.days(30), again);
    expect(r).toMatchObject({ value: null, fresh: true, fromCache: true });
    expect(again).not.toHaveBeenCalled();
  });

  it('serves the stale entry when the fetch fails', async () => {
    const { cache, advance } = setup();
    const first = await cache.getOrFetch('k', 1000, ok('kept', 'gdelt'));
    advance(5000);
    const r = await cache.getOrFetch('k', 1000, async () => {
      throw new Error('HTTP 503');
    });
    expect(r).toEqual({ value: 'kept', fetchedAt: first.fetchedAt, source: 'gdelt', fresh: false, fromCache: true });
  });

  it('passes the failure on when there is nothing stored', async () => {
    const { cache } = setup();
    const failure = new Error('HTTP 503 from api.example: busy');
    await expect(
      cache.getOrFetch('k', 1000, async () => {
        throw failure;
      }),
    ).rejects.toBe(failure);
    // The failure is not remembered: the next call fetches again.
    expect((await cache.getOrFetch('k', 1000, ok('later'))).value).toBe('later');
  });

  it('TTL.days is n days in milliseconds', () => {
    expect(TTL.days(30)).toBe(2_592_000_000);
    expect(TTL.days(0.5)).toBe(43_200_000);
  });
});
