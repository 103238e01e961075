import { base64ToBytes, bytesToBase64 } from './base64';
import { shellFetch } from './http';
import { mockInvoke, type MockHandler } from './ipc';

const b64 = (s: string) => bytesToBase64(new TextEncoder().encode(s));

/** A host that answers one request with the given chunks; `gate` holds read_body back. */
function hostWith(chunks: string[], extra: Record<string, MockHandler> = {}) {
  let reads = 0;
  return mockInvoke({
    'http:fetch': () => ({ rid: 7 }),
    'http:send': () => ({
      status: 200,
      statusText: 'OK',
      url: 'https://data.example/x',
      headers: [
        ['content-type', 'application/json'],
        ['set-cookie', 'a=1'],
        ['set-cookie', 'b=2'],
      ],
      rid: 8,
    }),
    'http:read_body': () => {
      const i = reads++;
      return { data: b64(chunks[i] ?? ''), done: i >= chunks.length - 1 };
    },
    'http:cancel': () => null,
    'http:cancel_body': () => null,
    ...extra,
  });
}

describe('shellFetch', () => {
  let shell: ReturnType<typeof mockInvoke> | null = null;
  afterEach(() => shell?.restore());

  it('builds, sends and reads the body over several chunks', async () => {
    shell = hostWith(['{"a":', '[1,2', ']}']);
    const res = await shellFetch('https://data.example/x', {
      method: 'post',
      headers: { Accept: 'application/json', Origin: '' },
      body: 'q=1',
    });
    expect(res.status).toBe(200);
    expect(res.ok).toBe(true);
    expect(res.headers.get('content-type')).toBe('application/json');
    await expect(res.json()).resolves.toEqual({ a: [1, 2] });
    const fetchCall = shell.calls[0]!;
    expect(fetchCall.cmd).toBe('http:fetch');
    expect(fetchCall.args).toMatchObject({
      method: 'POST',
      url: 'https://data.example/x',
      headers: [
        ['Accept', 'application/json'],
        ['Origin', ''],
      ],
    });
    expect(new TextDecoder().decode(base64ToBytes(String(fetchCall.args['body'])))).toBe('q=1');
    expect(shell.calls.map((c) => [c.cmd, c.args['rid']])).toEqual([
      ['http:fetch', undefined],
      ['http:send', 7],
      ['http:read_body', 8],
      ['http:read_body', 8],
      ['http:read_body', 8],
    ]);
  });

  it('sends a null body for GET and exposes the body as a stream', async () => {
    shell = hostWith(['ab', 'cd']);
    const res = await shellFetch('https://data.example/x');
    expect(shell.calls[0]!.args['body']).toBeNull();
    expect(shell.calls.some((c) => c.cmd === 'http:read_body')).toBe(false);
    const reader = res.body.getReader();
    const parts: string[] = [];
    for (let r = await reader.read(); !r.done; r = await reader.read()) parts.push(new TextDecoder().decode(r.value));
    expect(parts).toEqual(['ab', 'cd']);
  });

  it('an abort while the body streams cancels the body and fails the read', async () => {
    const ctl = new AbortController();
    shell = hostWith(['first', 'second', 'third']);
    const res = await shellFetch('https://data.example/x', { signal: ctl.signal });
    const reader = res.body.getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('first');
    ctl.abort();
    await expect(reader.read()).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls.filter((c) => c.cmd === 'http:cancel_body')).toEqual([{ cmd: 'http:cancel_body', args: { rid: 8 } }]);
    expect(shell.calls.filter((c) => c.cmd === 'http:read_body')).toHaveLength(1);
  });

  it('an abort before the head arrives cancels the request', async () => {
    const ctl = new AbortController();
    let release: (v: unknown) => void = () => {};
    shell = hostWith([], {
      'http:send': () =>
        new Promise((resolve) => {
          release = resolve;
        }),
    });
    const p = shellFetch('https://data.example/x', { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls.filter((c) => c.cmd === 'http:cancel')).toEqual([{ cmd: 'http:cancel', args: { rid: 7 } }]);
    // The head that still comes holds a body: it is let go too.
    release({ status: 200, headers: [], rid: 9 });
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.filter((c) => c.cmd === 'http:cancel_body')).toEqual([{ cmd: 'http:cancel_body', args: { rid: 9 } }]);
  });

  it('an already aborted signal sends nothing', async () => {
    shell = hostWith(['x']);
    const ctl = new AbortController();
    ctl.abort();
    await expect(shellFetch('https://data.example/x', { signal: ctl.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls).toEqual([]);
  });

  it('passes on the host text of a refused request and of a failed read', async () => {
    shell = mockInvoke({
      'http:fetch': () => {
        throw 'url not allowed on the configured scope: http://10.0.0.2/';
      },
    });
    await expect(shellFetch('http://10.0.0.2/')).rejects.toBe('url not allowed on the configured scope: http://10.0.0.2/');
    shell.restore();
    shell = hostWith([], {
      'http:read_body': () => {
        throw 'connection reset';
      },
    });
    const res = await shellFetch('https://data.example/x');
    await expect(res.text()).rejects.toBe('connection reset');
  });
});
