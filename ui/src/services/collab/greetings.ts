// What a member's greetings and needs are answered with. Anyone on the network can copy a sealed
// greeting and send it again: a copy tells nothing new of its sender, and costs no more than one
// full answer per member every 30 s.

import { compareHlc, opsSince, type Op, type ReplicaState, type VersionVector } from '../../domain/collab/crdt';
import { remember } from './members';
import { covers, join, stampOf } from './vectors';

/** A member's greeting that tells nothing new is answered in full at most this often. */
export const ANSWER_AGAIN_MS = 30_000;

/** What this copy last made of a member's greetings (or needs). */
interface Greeting {
  /** Everything the member's greetings have claimed to hold. */
  seen: VersionVector;
  /** When it was last answered in full. */
  at: number;
  /** This copy's vector when it last answered: what the member was sent. */
  told: VersionVector;
}

export class Greetings {
  private readonly byMember = new Map<string, Greeting>();

  /**
   * The ops of `room` to send a member for the vector it sent, remembered as sent. A greeting or
   * need that claims nothing past what the member's earlier ones claimed, or less than this copy
   * holds of the member's own ops, tells nothing new: a copy, or a member back with nothing to
   * give. Within 30 s of the last full answer such a one gets only what this copy took in since.
   * `news` is true when it told something new.
   */
  answer(state: ReplicaState, room: string, node: string, seen: VersionVector, now: number): { missing: Op[]; news: boolean } {
    const prior = this.byMember.get(node);
    const held = stampOf(state.seen, node);
    const claimed = stampOf(seen, node);
    const behind = held !== undefined && (claimed === undefined || compareHlc(claimed, held) < 0);
    const news = !behind && (prior === undefined || !covers(prior.seen, seen));
    const full = news || prior === undefined || now - prior.at >= ANSWER_AGAIN_MS;
    const missing = opsSince(state, full ? seen : join(seen, prior!.told), room);
    remember(this.byMember, node, {
      seen: prior === undefined ? seen : join(prior.seen, seen),
      at: full ? now : prior!.at,
      told: state.seen,
    });
    return { missing, news };
  }
}
