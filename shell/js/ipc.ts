// The page's one road to the host. The page never sees WebKit: a bridge script in an isolated
// world relays between the page and the host through CustomEvents on `document`, each carrying a
// JSON string as `detail` (a host event with a string payload: a JSON head line, then the string
// as it is). Everything else in shell/js is built on `invoke` and `onHostEvent`.

import { bytesToBase64 } from './base64';

export type CallPayload = { args: Record<string, unknown> } | { bytes: string };

/** How calls reach the host and how host events come back; replaced in tests. */
export interface ShellTransport {
  call(cmd: string, payload: CallPayload): Promise<unknown>;
  /** Registers the receiver of every host event; returns the function that removes it. */
  subscribe(onEvent: (event: string, payload: unknown) => void): () => void;
}

const CALL_EVENT = 'shell:call';
const REPLY_EVENT = 'shell:reply';
const HOST_EVENT = 'shell:event';

/** True inside the desktop shell: its bridge marks the document before any page script runs. */
export function inDesktopShell(): boolean {
  try {
    return document.documentElement.dataset['shell'] !== undefined;
  } catch {
    return false;
  }
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function parseDetail(e: Event): unknown {
  const detail = (e as CustomEvent<unknown>).detail;
  return typeof detail === 'string' ? parseJson(detail) : undefined;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The transport of the real program: CustomEvents on the given document. */
export function documentTransport(doc: Document = document): ShellTransport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let listening = false;

  const onReply = (e: Event) => {
    const msg = parseDetail(e);
    if (!isRecord(msg) || typeof msg['id'] !== 'number') return;
    const entry = pending.get(msg['id']);
    if (!entry) return;
    pending.delete(msg['id']);
    // The host's failure text is the rejection reason itself: callers compare texts.
    if (msg['ok'] === true) entry.resolve(msg['value']);
    else entry.reject(msg['value']);
  };

  return {
    call(cmd, payload) {
      // Without the bridge nobody would ever answer; fail at once instead of hanging.
      if (doc.documentElement.dataset['shell'] === undefined) {
        return Promise.reject(`not in the desktop shell: ${cmd}`);
      }
      if (!listening) {
        doc.addEventListener(REPLY_EVENT, onReply);
        listening = true;
      }
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        const detail = 'bytes' in payload ? { id, cmd, bytes: payload.bytes } : { id, cmd, args: payload.args };
        doc.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: JSON.stringify(detail) }));
      });
    },
    subscribe(onEvent) {
      const handler = (e: Event) => {
        const detail = (e as CustomEvent<unknown>).detail;
        if (typeof detail !== 'string') return;
        // A string payload comes unescaped after a head line (JSON details hold no raw line
        // feed): the page takes it as it is, where parsing it would copy tens of megabytes.
        const lineEnd = detail.indexOf('\n');
        if (lineEnd >= 0) {
          const head = parseJson(detail.slice(0, lineEnd));
          if (!isRecord(head) || typeof head['event'] !== 'string' || head['string'] !== true) return;
          onEvent(head['event'], detail.slice(lineEnd + 1));
          return;
        }
        const msg = parseJson(detail);
        if (!isRecord(msg) || typeof msg['event'] !== 'string') return;
        onEvent(msg['event'], msg['payload']);
      };
      doc.addEventListener(HOST_EVENT, handler);
      return () => doc.removeEventListener(HOST_EVENT, handler);
    },
  };
}

let transport: ShellTransport | null = null;
let eventSinks = new Set<(event: string, payload: unknown) => void>();
let unsubscribeTransport: (() => void) | null = null;

function current(): ShellTransport {
  if (!transport) transport = documentTransport();
  return transport;
}

function ensureSubscribed(): void {
  if (unsubscribeTransport) return;
  unsubscribeTransport = current().subscribe((event, payload) => {
    for (const sink of [...eventSinks]) sink(event, payload);
  });
}

/** Replaces the transport (tests; a shell of another kind). Drops every event receiver. */
export function setTransport(next: ShellTransport | null): void {
  unsubscribeTransport?.();
  unsubscribeTransport = null;
  eventSinks = new Set();
  transport = next;
  for (const reset of resetHooks) reset();
}

const resetHooks: Array<() => void> = [];
/** Lets modules that keep per-transport state (the event registry) start over on a new transport. */
export function onTransportReset(hook: () => void): void {
  resetHooks.push(hook);
}

/** Calls a host or facility command; rejects with the host's failure value (usually its text). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return current().call(cmd, { args }) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Calls a command with a raw byte payload instead of JSON arguments. */
export function invokeBytes<T = unknown>(cmd: string, bytes: Uint8Array): Promise<T> {
  try {
    return current().call(cmd, { bytes: bytesToBase64(bytes) }) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Receives every host event, unfiltered; `listen` in event.ts is what page code uses. */
export function onHostEvent(sink: (event: string, payload: unknown) => void): () => void {
  eventSinks.add(sink);
  ensureSubscribed();
  return () => {
    eventSinks.delete(sink);
  };
}

export type MockHandler = (args: Record<string, unknown>) => unknown;

export interface MockShell {
  /** Every call made, in order. */
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  /** Delivers a host event to the page, as the host would. */
  emit(event: string, payload: unknown): void;
  /** Puts the real transport back. */
  restore(): void;
}

/**
 * Replaces the host by handlers keyed by command name. A handler's value resolves the call; a
 * handler that throws (or returns a rejected promise) rejects it with what it threw. A command
 * without a handler rejects with the shell's not-found text. "event:listen" answers null unless
 * a handler is given, since every `listen` makes that call.
 */
export function mockInvoke(handlers: Record<string, MockHandler>): MockShell {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const sinks = new Set<(event: string, payload: unknown) => void>();
  const all: Record<string, MockHandler> = { 'event:listen': () => null, ...handlers };
  setTransport({
    async call(cmd, payload) {
      const args = 'args' in payload ? payload.args : { bytes: payload.bytes };
      calls.push({ cmd, args });
      const handler = all[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      // Round-trip through JSON like the real bridge, so tests see what the host would see.
      return JSON.parse(JSON.stringify((await handler(args)) ?? null)) as unknown;
    },
    subscribe(onEvent) {
      sinks.add(onEvent);
      return () => sinks.delete(onEvent);
    },
  });
  return {
    calls,
    emit(event, payload) {
      for (const s of [...sinks]) s(event, JSON.parse(JSON.stringify(payload ?? null)));
    },
    restore() {
      setTransport(null);
    },
  };
}
