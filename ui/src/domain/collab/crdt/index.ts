// Replicated room state: every shared collection is a map of last-writer-wins registers, each
// change an immutable op stamped with a hybrid logical clock. Applying the same ops in any order
// and any number of times gives the same documents everywhere, so transports only move text.
//
// Everything here is pure: the caller passes the time and the id generator, and every function
// returns new records without touching its inputs.

export {
  COLLECTIONS,
  MAX_NODE_LENGTH,
  MAX_WIRE_TEXT,
  emptyReplica,
  type Collection,
  type Doc,
  type DocMap,
  type Hlc,
  type Op,
  type OpInput,
  type ReplicaState,
  type Row,
  type VersionVector,
} from './model';
export { MAX_COUNTER, compareHlc, liesAhead, receive, tick } from './hlc';
export { MAX_VALUE_BYTES, isValidOp } from './validOp';
export { withSeen } from './layers';
export { apply, localOp, newerOps } from './apply';
export { list, opsSince } from './read';
export { parseWire, type WireMessage } from './messages';
