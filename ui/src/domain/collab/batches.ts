// An answer split into "ops" messages that each fit a transport's frame. The ops go in stamp
// order, so that a receiver that takes the first messages and loses a later one has moved its
// version vector only past ops it holds, and asks for the rest at the next greeting.

import { utf8Length } from '../utf8Length';
import { compareHlc, type Op } from './crdt';

/**
 * The texts of "ops" messages holding `ops`, each at most `limit` bytes in UTF-8. An op that does
 * not fit a message on its own is left out and handed to `tooLarge`; the others still go.
 */
export function opsMessages(room: string, ops: readonly Op[], limit: number, tooLarge: (op: Op) => void): string[] {
  const head = `{"type":"ops","room":${JSON.stringify(room)},"ops":[`;
  const tail = ']}';
  const frame = utf8Length(head) + tail.length;
  const messages: string[] = [];
  let parts: string[] = [];
  let size = frame;
  const flush = () => {
    if (parts.length > 0) messages.push(head + parts.join(',') + tail);
    parts = [];
    size = frame;
  };
  for (const op of [...ops].sort((a, b) => compareHlc(a.hlc, b.hlc))) {
    const text = JSON.stringify(op);
    const bytes = utf8Length(text);
    if (frame + bytes > limit) {
      tooLarge(op);
      continue;
    }
    // Every op after the first of a message takes a comma too.
    if (parts.length > 0 && size + 1 + bytes > limit) flush();
    size += (parts.length > 0 ? 1 : 0) + bytes;
    parts.push(text);
  }
  flush();
  return messages;
}
