// The HTTP port: through the host's client in the desktop program (no CORS, the host's TLS),
// through the browser's fetch in the preview build.

import { shellFetch } from '@shell/index';
import type { HttpPort, HttpRequest, HttpResponse } from '../services/ports';

interface FetchLike {
  status: number;
  url: string;
  headers: Headers;
  text(): Promise<string>;
}

async function toResponse(res: FetchLike, requested: string): Promise<HttpResponse> {
  const headers: Record<string, string> = {};
  res.headers.forEach((value, name) => {
    headers[name.toLowerCase()] = value;
  });
  return { status: res.status, url: res.url || requested, headers, body: await res.text() };
}

function init(req: HttpRequest) {
  return {
    method: req.method ?? 'GET',
    headers: req.headers ?? {},
    body: req.body ?? null,
    signal: req.signal ?? null,
  };
}

export class DesktopHttp implements HttpPort {
  async request(req: HttpRequest): Promise<HttpResponse> {
    return toResponse(await shellFetch(req.url, init(req)), req.url);
  }
}

export class BrowserHttp implements HttpPort {
  async request(req: HttpRequest): Promise<HttpResponse> {
    return toResponse(await fetch(req.url, init(req)), req.url);
  }
}

export function makeHttp(desktop: boolean): HttpPort {
  return desktop ? new DesktopHttp() : new BrowserHttp();
}
