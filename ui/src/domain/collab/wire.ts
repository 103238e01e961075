// The typed reading of the messages a session acts on. `parseWire` gives any object with a text
// `type` as it came; this step checks the fields of the kinds a session reads and cuts peers'
// texts to size, so that the session reads them as they are. Anything else reads as nothing.

import type { Iso3 } from '../country';
import { isCssColor } from '../cssColor';
import { MAX_NODE_LENGTH, MAX_WIRE_TEXT, type VersionVector, type WireMessage } from './crdt';

// A `room` is the sender's claim, absent on none of these when an honest copy sends them.

export interface HelloMessage {
  readonly type: 'hello';
  readonly room?: string;
  readonly node: string;
  readonly user: string;
  readonly seen: VersionVector;
}

export interface OpsMessage {
  readonly type: 'ops';
  readonly room?: string;
  /** Each op is the sender's claim until `apply` has checked it. */
  readonly ops: readonly unknown[];
}

export interface NeedMessage {
  readonly type: 'need';
  readonly room?: string;
  /** The asker's replica id, when it gives a usable one. */
  readonly node?: string;
  readonly seen: VersionVector;
}

export interface PresenceMessage {
  readonly type: 'presence';
  readonly room?: string;
  readonly node: string;
  readonly user: string;
  /** Absent when the sender's is not a colour the page may show. */
  readonly color?: string;
  readonly selected: Iso3 | null;
  /** The sender's own time: any finite number, so it says nothing of when it was heard. */
  readonly at: number;
}

export interface ErrorMessage {
  readonly type: 'error';
  readonly room?: string;
  readonly error: string;
}

export type SessionMessage = HelloMessage | OpsMessage | NeedMessage | PresenceMessage | ErrorMessage;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const hasOwn = (map: object, key: string): boolean => Object.prototype.hasOwnProperty.call(map, key);

// C0 and C1 controls, and the marks that reorder text (embeddings, overrides, isolates).
// eslint-disable-next-line no-control-regex
const UNSHOWABLE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** A peer's text as the page may show it: without controls or direction marks, cut to size. */
export function shownText(v: unknown): string {
  return typeof v === 'string' ? v.replace(UNSHOWABLE, '').slice(0, MAX_WIRE_TEXT) : '';
}

const wireText = (v: unknown): string => (typeof v === 'string' ? v.slice(0, MAX_WIRE_TEXT) : '');
const isNode = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_NODE_LENGTH;
const vectorOf = (v: unknown): VersionVector => (isObject(v) && !Array.isArray(v) ? (v as VersionVector) : {});

/**
 * The message as a session reads it, or undefined for what it ignores: a kind it does not read, a
 * `room` that is not text, a hello or presence without a usable replica id, a presence without a
 * finite time. Missing or odd text fields read as empty, an odd version vector as empty, an odd
 * colour as none.
 */
export function readMessage(m: WireMessage): SessionMessage | undefined {
  let room: { room?: string } = {};
  if (hasOwn(m, 'room')) {
    if (typeof m['room'] !== 'string') return undefined;
    room = { room: m['room'] };
  }
  switch (m.type) {
    case 'hello':
      if (!isNode(m['node'])) return undefined;
      return { type: 'hello', ...room, node: m['node'], user: wireText(m['user']), seen: vectorOf(m['seen']) };
    case 'ops':
      return Array.isArray(m['ops']) ? { type: 'ops', ...room, ops: m['ops'] } : undefined;
    case 'need':
      return { type: 'need', ...room, ...(isNode(m['node']) ? { node: m['node'] } : {}), seen: vectorOf(m['seen']) };
    case 'presence': {
      const { node, at, color, selected } = m;
      if (!isNode(node) || typeof at !== 'number' || !Number.isFinite(at)) return undefined;
      return {
        type: 'presence',
        ...room,
        node,
        user: wireText(m['user']),
        ...(isCssColor(color) ? { color } : {}),
        selected: typeof selected === 'string' ? wireText(selected) : null,
        at,
      };
    }
    case 'error':
      return { type: 'error', ...room, error: shownText(m['error']) };
    default:
      return undefined;
  }
}
