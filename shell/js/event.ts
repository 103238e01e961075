// Named events between the host, the page and the other windows. The host is asked once per
// event name ("event:listen"), so its allow-list decides what a window may hear; the fan-out to
// the page's callbacks happens here.

import { invoke, onHostEvent, onTransportReset } from './ipc';

export type EventCallback<T> = (payload: T) => void;
export type Unlisten = () => void;

let callbacks = new Map<string, Set<EventCallback<unknown>>>();
let hostListens = new Map<string, Promise<void>>();
let detach: (() => void) | null = null;

onTransportReset(() => {
  callbacks = new Map();
  hostListens = new Map();
  detach = null;
});

function attach(): void {
  if (detach) return;
  detach = onHostEvent((event, payload) => {
    const set = callbacks.get(event);
    if (!set) return;
    for (const cb of [...set]) {
      // One faulty listener must not keep the event from the others.
      try {
        cb(payload);
      } catch (e) {
        console.error(`listener of ${event} failed`, e);
      }
    }
  });
}

/**
 * Calls cb with the payload of every event of that name; resolves, once the host has accepted
 * the subscription, with the function that removes cb. The host-side subscription stays for the
 * page's life: it is shared by every callback of that name and costs nothing when idle.
 */
export async function listen<T = unknown>(event: string, cb: EventCallback<T>): Promise<Unlisten> {
  attach();
  let set = callbacks.get(event);
  if (!set) {
    set = new Set();
    callbacks.set(event, set);
  }
  const entry = cb as EventCallback<unknown>;
  set.add(entry);
  let accepted = hostListens.get(event);
  if (!accepted) {
    const p = invoke('event:listen', { event }).then(() => undefined);
    accepted = p;
    hostListens.set(event, p);
    // A refused subscription is asked again by the next listen.
    p.catch(() => {
      if (hostListens.get(event) === p) hostListens.delete(event);
    });
  }
  try {
    await accepted;
  } catch (e) {
    set.delete(entry);
    throw e;
  }
  const mine = set;
  return () => {
    mine.delete(entry);
  };
}

/** Sends an event to every window's listeners. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('event:emit', { event, payload: payload ?? null }).then(() => undefined);
}

/** Sends an event to the listeners of one window, by its label. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('event:emit_to', { target, event, payload: payload ?? null }).then(() => undefined);
}
