// Page-side HTTP through the host's client (TLS, gzip, redirects, no CORS), shaped like fetch.
// The request is built ("http:fetch"), sent ("http:send") and its body read in chunks
// ("http:read_body") until the host says it is done. Aborting cancels whichever step is under way.

import { base64ToBytes, bytesToBase64 } from './base64';
import { invoke } from './ipc';

export type HeaderList = Array<[string, string]>;

export interface ShellRequestInit {
  method?: string;
  /** Names are passed as given; an "Origin" of "" makes the host send no Origin at all. */
  headers?: Record<string, string> | HeaderList | Headers;
  body?: string | Uint8Array | ArrayBuffer | null;
  signal?: AbortSignal | null;
}

interface SendReply {
  status: number;
  statusText?: string;
  url?: string;
  headers?: HeaderList;
  rid: number;
}

interface ReadReply {
  data?: string;
  done: boolean;
}

function headerList(h: ShellRequestInit['headers']): HeaderList {
  if (!h) return [];
  if (Array.isArray(h)) return h.map(([n, v]) => [n, v]);
  if (typeof Headers !== 'undefined' && h instanceof Headers) return [...h.entries()];
  return Object.entries(h as Record<string, string>);
}

function bodyBase64(body: ShellRequestInit['body']): string | null {
  if (body === undefined || body === null) return null;
  if (typeof body === 'string') return bytesToBase64(new TextEncoder().encode(body));
  return bytesToBase64(body instanceof Uint8Array ? body : new Uint8Array(body));
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/** The answer of `shellFetch`, with the parts of fetch's Response that the page uses. */
export class ShellResponse {
  readonly ok: boolean;
  readonly headers: Headers;
  private used = false;

  constructor(
    readonly status: number,
    readonly statusText: string,
    readonly url: string,
    headers: HeaderList,
    readonly body: ReadableStream<Uint8Array>,
  ) {
    this.ok = status >= 200 && status < 300;
    this.headers = new Headers();
    for (const [n, v] of headers) this.headers.append(n, v);
  }

  get bodyUsed(): boolean {
    return this.used;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    if (this.used) throw new TypeError('Body has already been consumed.');
    this.used = true;
    const reader = this.body.getReader();
    const parts: Uint8Array[] = [];
    let size = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      size += value.length;
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out.buffer;
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.arrayBuffer());
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T;
  }
}

/** Settles like p, or rejects with the abort reason as soon as the signal fires. */
function raceAbort<T>(p: Promise<T>, signal: AbortSignal | null): Promise<T> {
  if (!signal) return p;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal));
    if (signal.aborted) {
      onAbort();
      return;
    }
    signal.addEventListener('abort', onAbort, { once: true });
    p.then(
      (v) => {
        signal.removeEventListener('abort', onAbort);
        resolve(v);
      },
      (e: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(e);
      },
    );
  });
}

const ignore = () => {};

export async function shellFetch(url: string, init: ShellRequestInit = {}): Promise<ShellResponse> {
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortReason(signal);

  const { rid } = await invoke<{ rid: number }>('http:fetch', {
    method: (init.method ?? 'GET').toUpperCase(),
    url,
    headers: headerList(init.headers),
    body: bodyBase64(init.body),
  });
  if (signal?.aborted) {
    invoke('http:cancel', { rid }).catch(ignore);
    throw abortReason(signal);
  }

  // Until the head arrives an abort cancels the request; afterwards it cancels the body.
  let bodyRid: number | null = null;
  let finished = false;
  let failStream: ((reason: unknown) => void) | null = null;
  const onAbort = () => {
    if (finished) return;
    if (bodyRid === null) {
      invoke('http:cancel', { rid }).catch(ignore);
      return;
    }
    finished = true;
    invoke('http:cancel_body', { rid: bodyRid }).catch(ignore);
    failStream?.(abortReason(signal as AbortSignal));
  };
  signal?.addEventListener('abort', onAbort);
  const done = () => {
    finished = true;
    signal?.removeEventListener('abort', onAbort);
  };

  const sent = invoke<SendReply>('http:send', { rid });
  let head: SendReply;
  try {
    head = await raceAbort(sent, signal);
  } catch (e) {
    done();
    // A head that still arrives after the abort holds a body nobody will read.
    if (signal?.aborted) sent.then((h) => invoke('http:cancel_body', { rid: h.rid })).catch(ignore);
    throw e;
  }
  bodyRid = head.rid;
  const theRid = head.rid;

  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      failStream = (reason) => {
        try {
          controller.error(reason);
        } catch {
          // already closed
        }
      };
    },
    async pull(controller) {
      if (finished) return;
      let chunk: ReadReply;
      try {
        chunk = await invoke<ReadReply>('http:read_body', { rid: theRid });
      } catch (e) {
        if (!finished) {
          done();
          controller.error(e);
        }
        return;
      }
      if (finished) return; // aborted while the read was in flight
      if (chunk.data) {
        const bytes = base64ToBytes(chunk.data);
        if (bytes.length) controller.enqueue(bytes);
      }
      if (chunk.done) {
        done();
        controller.close();
      }
    },
    cancel() {
      if (finished) return;
      done();
      invoke('http:cancel_body', { rid: theRid }).catch(ignore);
    },
  }, { highWaterMark: 0 }); // read from the host only when the page asks

  return new ShellResponse(head.status, head.statusText ?? '', head.url ?? url, head.headers ?? [], body);
}
