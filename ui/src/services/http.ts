// JSON and text requests to outside sources, with the texts that sources' health shows.

import type { HttpPort, HttpResponse, Priority } from './ports';

export const USER_AGENT = 'KAVREL/0.2.7 (desktop intelligence workstation)';

export class SourceError extends Error {
  override readonly name = 'SourceError';
  constructor(
    message: string,
    readonly host: string,
    readonly status?: number,
  ) {
    super(message);
  }
}

export interface SourceRequest {
  url: string;
  headers?: Record<string, string>;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/** The first n characters (code points, so no half of a pair is cut off). */
function firstChars(text: string, n: number): string {
  return Array.from(text.slice(0, 2 * n)).slice(0, n).join('');
}

async function send(http: HttpPort, req: SourceRequest, priority: Priority): Promise<HttpResponse> {
  const res = await http.request({
    url: req.url,
    headers: { 'User-Agent': USER_AGENT, ...req.headers },
    priority,
  });
  if (res.status >= 400) {
    throw new SourceError(`HTTP ${res.status} from ${hostOf(req.url)}: ${firstChars(res.body, 160)}`, hostOf(req.url), res.status);
  }
  return res;
}

export async function getText(http: HttpPort, req: SourceRequest, priority: Priority = 1): Promise<string> {
  return (await send(http, req, priority)).body;
}

export async function getJson<T = unknown>(http: HttpPort, req: SourceRequest, priority: Priority = 1): Promise<T> {
  const res = await send(http, req, priority);
  try {
    return JSON.parse(res.body) as T;
  } catch {
    throw new SourceError(`not JSON from ${hostOf(req.url)}: ${firstChars(res.body, 120)}`, hostOf(req.url), res.status);
  }
}

export type QueryValue = string | number | boolean | null | undefined;

/** The query text of params; undefined, null and empty values are left out. */
export function qs(params: Record<string, QueryValue>): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '') continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  }
  return parts.join('&');
}
