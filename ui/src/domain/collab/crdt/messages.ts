// The wire messages replicas exchange, as the first step of reading a frame gives them. What
// their fields hold is the receiver's to check (see ../wire.ts).

import { isObject } from './records';

/** A message as `parseWire` gives it: any JSON object whose `type` is text, as it came. */
export interface WireMessage {
  readonly type: string;
  readonly [field: string]: unknown;
}

/**
 * The message a frame carries: any JSON object whose `type` is text, returned as it came, but an
 * "ops" message whose `ops` is not a list. Undefined for anything else.
 */
export function parseWire(text: string): WireMessage | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObject(parsed) || Array.isArray(parsed) || typeof parsed['type'] !== 'string') return undefined;
  if (parsed['type'] === 'ops' && !Array.isArray(parsed['ops'])) return undefined;
  return parsed as WireMessage;
}
