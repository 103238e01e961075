// What an op from a peer must be before a replica takes it: its fields of the right kinds and
// within their limits, and a value whose JSON text fits.

import { isSaneHlc } from './hlc';
import { COLLECTION_SET, MAX_WIRE_TEXT, type Hlc, type Op } from './model';
import { hasOwn, isObject } from './records';

/** Longest JSON text of an op's value, in UTF-16 code units. */
export const MAX_VALUE_BYTES = 262_144;

const MAX_ID_LENGTH = 64;
const MAX_KEY_LENGTH = 200;
const SCAN_DEPTH = 32;

/**
 * A bound that the length of the value's JSON text cannot exceed, or Infinity where only writing
 * the text can tell (deep nesting, toJSON, class instances, BigInt). Every character of a
 * string takes at most six in JSON (a \u escape), so most values pass without being written out.
 */
function jsonBound(v: unknown, depth: number): number {
  switch (typeof v) {
    case 'string':
      return 2 + 6 * v.length;
    case 'number':
      return 25;
    case 'boolean':
      return 5;
    case 'object': {
      if (v === null) return 4;
      if (depth > SCAN_DEPTH) return Infinity;
      const proto: unknown = Object.getPrototypeOf(v);
      let n = 2;
      if (Array.isArray(v)) {
        if (proto !== Array.prototype) return Infinity;
        for (let i = 0; i < v.length && n <= MAX_VALUE_BYTES; i++) n += jsonBound(v[i], depth + 1) + 1;
        return n;
      }
      if ((proto !== Object.prototype && proto !== null) || 'toJSON' in v) return Infinity;
      const record = v as Record<string, unknown>;
      // for-in walks the object without making a list of its keys; the prototype is a plain one.
      for (const key in record) {
        if (!hasOwn(record, key)) continue;
        n += 4 + 6 * key.length + jsonBound(record[key], depth + 1);
        if (n > MAX_VALUE_BYTES) return n;
      }
      return n;
    }
    case 'bigint':
      return Infinity;
    default:
      return 4; // undefined, functions, symbols: left out, or "null" in an array
  }
}

function valueFits(value: unknown): boolean {
  if (value === undefined) return true; // "null"
  if (typeof value === 'function' || typeof value === 'symbol') return false; // no JSON text at all
  if (jsonBound(value, 0) <= MAX_VALUE_BYTES) return true;
  try {
    const text: unknown = JSON.stringify(value);
    return typeof text === 'string' && text.length <= MAX_VALUE_BYTES;
  } catch {
    return false; // cycles, BigInt: not a JSON value
  }
}

export function isValidOp(v: unknown): v is Op {
  if (!isObject(v)) return false;
  const { id, room, key, actor, actorName, coll, hlc } = v;
  return (
    typeof id === 'string' &&
    id.length <= MAX_ID_LENGTH &&
    typeof room === 'string' &&
    typeof key === 'string' &&
    key.length <= MAX_KEY_LENGTH &&
    typeof actor === 'string' &&
    actor.length <= MAX_WIRE_TEXT &&
    typeof actorName === 'string' &&
    actorName.length <= MAX_WIRE_TEXT &&
    typeof coll === 'string' &&
    COLLECTION_SET.has(coll) &&
    isSaneHlc(hlc) &&
    valueFits(v['value'])
  );
}

// The log keeps exactly the fields of an op, in their wire order, so that nothing a peer tacks
// on (beyond the value's size limit) is stored or passed on to others.
export function cleanOp(op: Op): Op {
  const hlc: Hlc = { ms: op.hlc.ms, c: op.hlc.c, node: op.hlc.node };
  const { id, room, coll, key, actor, actorName } = op;
  return op.value === undefined
    ? { id, hlc, room, coll, key, actor, actorName }
    : { id, hlc, room, coll, key, value: op.value, actor, actorName };
}
