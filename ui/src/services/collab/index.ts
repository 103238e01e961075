// One room's session (session.ts), with the members it knows (members.ts), when it writes the
// room (saving.ts), the ops it holds back for lying ahead (heldBack.ts) and how it reads a peer's
// version vector (vectors.ts).

export { ANSWER_AGAIN_MS, CollabSession, PRESENCE_EVERY_MS, PRUNE_EVERY_MS, type Repeat } from './session';
export { MAX_AHEAD } from './heldBack';
export { MAX_PEERS, PEER_SILENCE_MS, UNKNOWN_COLOR } from './members';
export { SAVE_CHECK_MS, SAVE_DELAY_MS, roomEntry } from './saving';
export { MAX_NODE_LENGTH } from '../../domain/collab/crdt';
