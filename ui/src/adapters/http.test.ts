import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { bytesToBase64, mockInvoke } from '@shell/index';
import { BrowserHttp, DesktopHttp } from './http';

describe('DesktopHttp', () => {
  it('goes through the shell and returns status, final URL, lower-case headers and text', async () => {
    let reads = 0;
    const shell = mockInvoke({
      'http:fetch': () => ({ rid: 1 }),
      'http:send': () => ({ status: 404, statusText: 'Not Found', url: 'https://api.example/final', headers: [['X-Trace', 'abc']], rid: 2 }),
      'http:read_body': () => (reads++ === 0 ? { data: bytesToBase64(new TextEncoder().encode('gone')), done: true } : { done: true }),
    });
    try {
      const res = await new DesktopHttp().request({ url: 'https://api.example/x', headers: { 'User-Agent': 'ua' }, priority: 0 });
      expect(res).toEqual({ status: 404, url: 'https://api.example/final', headers: { 'x-trace': 'abc' }, body: 'gone' });
      expect(shell.calls[0]).toEqual({
        cmd: 'http:fetch',
        args: { method: 'GET', url: 'https://api.example/x', headers: [['User-Agent', 'ua']], body: null },
      });
    } finally {
      shell.restore();
    }
  });
});

describe('BrowserHttp', () => {
  let server: Server;
  let base = '';
  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = '';
      req.on('data', (c: Buffer) => (body += c.toString()));
      req.on('end', () => {
        res.setHeader('X-Method', req.method ?? '');
        res.statusCode = req.url === '/missing' ? 404 : 200;
        res.end(`${req.method} ${req.url} ${body}`);
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  it('returns any status with its body, on loopback', async () => {
    const http = new BrowserHttp();
    expect(await http.request({ url: `${base}/missing` })).toMatchObject({ status: 404, body: 'GET /missing ' });
    const posted = await http.request({ url: `${base}/p`, method: 'POST', body: 'x=1' });
    expect(posted).toMatchObject({ status: 200, body: 'POST /p x=1', headers: { 'x-method': 'POST' } });
  });
});
