// One room's session (session.ts), with the members it knows (members.ts), what it answers their
// greetings with (greetings.ts, over the peer's vector as read by vectors.ts), when it writes the
// room (saving.ts) and the ops it holds back for lying ahead (heldBack.ts).

export { CollabSession, PRESENCE_EVERY_MS, PRUNE_EVERY_MS, type Repeat } from './session';
export { ANSWER_AGAIN_MS } from './greetings';
export { MAX_AHEAD } from './heldBack';
export { MAX_PEERS, PEER_SILENCE_MS, UNKNOWN_COLOR } from './members';
export { SAVE_CHECK_MS, SAVE_DELAY_MS, roomEntry } from './saving';
export { MAX_NODE_LENGTH } from '../../domain/collab/crdt';
