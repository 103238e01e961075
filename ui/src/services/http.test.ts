import { getJson, getText, qs, SourceError, USER_AGENT } from './http';
import type { HttpPort, HttpRequest, HttpResponse } from './ports';

function port(status: number, body: string) {
  const seen: HttpRequest[] = [];
  const http: HttpPort = {
    async request(req): Promise<HttpResponse> {
      seen.push(req);
      return { status, url: req.url, headers: {}, body };
    },
  };
  return { http, seen };
}

describe('getJson', () => {
  it('parses the body and sends the User-Agent at the given priority (default 1)', async () => {
    const { http, seen } = port(200, '{"ok":true}');
    await expect(getJson(http, { url: 'https://api.example/x', headers: { Accept: 'application/json' } })).resolves.toEqual({ ok: true });
    await getJson(http, { url: 'https://api.example/y' }, 0);
    expect(seen[0]).toEqual({
      url: 'https://api.example/x',
      headers: { 'User-Agent': USER_AGENT, Accept: 'application/json' },
      priority: 1,
    });
    expect(seen[1]?.priority).toBe(0);
  });

  const long = 'x'.repeat(150) + '0123456789' + 'TAIL';
  it.each([
    ['a status of 400 or more', 404, long, `HTTP 404 from api.example:8443: ${'x'.repeat(150)}0123456789`],
    ['a 500 with a short body', 500, 'busy', 'HTTP 500 from api.example:8443: busy'],
    ['a body that is not JSON', 200, '<html>' + 'y'.repeat(200), `not JSON from api.example:8443: <html>${'y'.repeat(114)}`],
  ])('fails on %s with the fixed text', async (_case, status, body, text) => {
    const { http } = port(status, body);
    const err = await getJson(http, { url: 'https://api.example:8443/p?q=1' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SourceError);
    expect((err as SourceError).message).toBe(text);
  });

  it('counts characters, not UTF-16 halves, when it cuts the body', async () => {
    const { http } = port(502, '😀'.repeat(200));
    const err = (await getJson(http, { url: 'https://h.example/' }).catch((e: unknown) => e)) as Error;
    expect(err.message).toBe(`HTTP 502 from h.example: ${'😀'.repeat(160)}`);
  });

  it('passes a transport failure on unchanged', async () => {
    const http: HttpPort = {
      request: () => Promise.reject('url not allowed on the configured scope: http://10.1.1.1/'),
    };
    await expect(getJson(http, { url: 'http://10.1.1.1/' })).rejects.toBe('url not allowed on the configured scope: http://10.1.1.1/');
  });
});

describe('getText', () => {
  it('returns the body, and fails on 400 or more like getJson', async () => {
    await expect(getText(port(200, 'plain <b>text</b>').http, { url: 'https://feeds.example/rss' })).resolves.toBe('plain <b>text</b>');
    await expect(getText(port(429, 'slow down').http, { url: 'https://feeds.example/rss' })).rejects.toThrow(
      'HTTP 429 from feeds.example: slow down',
    );
  });
});

describe('qs', () => {
  it.each([
    [{ a: '1', b: 2, c: true }, 'a=1&b=2&c=true'],
    [{ a: undefined, b: '', c: null, d: 0, e: false }, 'd=0&e=false'],
    [{ 'q name': 'a&b=c', path: '/x?y', u: 'é 😀' }, 'q%20name=a%26b%3Dc&path=%2Fx%3Fy&u=%C3%A9%20%F0%9F%98%80'],
    [{}, ''],
  ])('%j gives %s', (params, text) => {
    expect(qs(params)).toBe(text);
  });
});
