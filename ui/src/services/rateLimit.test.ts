import type { HttpPort, HttpRequest, Priority } from './ports';
import { RateLimitedHttp } from './rateLimit';

function recorder() {
  const started: string[] = [];
  const inner: HttpPort = {
    async request(req: HttpRequest) {
      started.push(req.url);
      return { status: 200, url: req.url, headers: {}, body: req.url };
    },
  };
  return { inner, started };
}

describe('RateLimitedHttp', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts requests made together by priority, then in call order, one host at a pace', async () => {
    const { inner, started } = recorder();
    const http = new RateLimitedHttp(inner, { paceMs: 1000 });
    const calls: Array<[string, Priority]> = [
      ['https://a.example/bg', 2],
      ['https://a.example/normal-1', 1],
      ['https://a.example/urgent', 0],
      ['https://a.example/normal-2', 1],
    ];
    const done = calls.map(([url, priority]) => http.request({ url, priority }));
    await vi.advanceTimersByTimeAsync(0);
    expect(started).toEqual(['https://a.example/urgent']);
    await vi.advanceTimersByTimeAsync(999);
    expect(started).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(started).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(started).toEqual([
      'https://a.example/urgent',
      'https://a.example/normal-1',
      'https://a.example/normal-2',
      'https://a.example/bg',
    ]);
    await expect(Promise.all(done)).resolves.toHaveLength(4);
  });

  it('does not hold one host back for another', async () => {
    const { inner, started } = recorder();
    const http = new RateLimitedHttp(inner, { paceMs: 1000 });
    void http.request({ url: 'https://a.example/1' });
    void http.request({ url: 'https://a.example/2' });
    void http.request({ url: 'https://b.example/1', priority: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(started).toEqual(['https://a.example/1', 'https://b.example/1']);
  });

  it('a request that waits its turn can be aborted', async () => {
    const { inner, started } = recorder();
    const http = new RateLimitedHttp(inner, { paceMs: 1000 });
    void http.request({ url: 'https://a.example/1' });
    const ctl = new AbortController();
    const waiting = http.request({ url: 'https://a.example/2', signal: ctl.signal });
    await vi.advanceTimersByTimeAsync(0);
    ctl.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(started).toEqual(['https://a.example/1']);
  });
});
