// Seals every frame with the room key on the way out and opens it on the way in, so that what
// the inner transport carries is ciphertext. Sealing and opening are asynchronous; two promise
// queues keep frames in call order in each direction, a slow frame holding back those behind it.
// Only what opens reaches the session. Anyone who has seen the access proof on the network can
// write a plain frame through the relay, so a plain error counts only as the relay's refusal: the
// first frame of a connection, which the relay then closes. It becomes a status at that closing.

import { shownText } from '../../domain/collab/wire';
import type { CollabTransport, TransportStatus } from '../../services/ports';
import { longestSealable, open, seal } from '../../services/roomCrypto';

/**
 * The LAN relay's refusal, the one plain frame a member must see: exactly the two keys `type`
 * "error" and `error`, in that order and without blanks, so that no second `type` can follow.
 */
const PLAIN_ERROR = /^\{"type":"error","error":"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"\}$/;
/** The relay's own is 40 characters. */
const LONGEST_PLAIN_ERROR = 256;

/** The detail of a plain error frame, or undefined for any other frame. */
function plainError(frame: string): string | undefined {
  if (frame.length > LONGEST_PLAIN_ERROR || !PLAIN_ERROR.test(frame)) return undefined;
  return shownText((JSON.parse(frame) as { error: string }).error);
}

export class SealedTransport implements CollabTransport {
  readonly kind: CollabTransport['kind'];
  /** The longest message whose sealed frame the inner transport still carries. */
  readonly frameLimit: number;
  private inQueue: Promise<void> = Promise.resolve();
  private outQueue: Promise<void> = Promise.resolve();
  private closed = false;
  /** Whether the current connection has brought a frame yet. */
  private heardOnConnection = false;
  /** A plain error that came first on this connection: the refusal, once the connection closes. */
  private refusal: string | undefined;

  constructor(
    private readonly inner: CollabTransport,
    private readonly key: CryptoKey,
    private readonly greeting: () => string,
  ) {
    this.kind = inner.kind;
    this.frameLimit = longestSealable(inner.frameLimit);
  }

  connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.closed = false;
    return this.inner.connect(
      (frame) => this.enqueueIncoming(frame, onMessage),
      (status) => {
        if (status.state === 'open') {
          this.heardOnConnection = false;
          this.refusal = undefined;
        } else if (status.state === 'closed' && this.refusal !== undefined && !this.closed) {
          onStatus({ state: 'error', detail: this.refusal });
          this.refusal = undefined;
        }
        onStatus(status);
        if (status.state === 'open' && !this.closed) {
          let hello: string;
          try {
            hello = this.greeting();
          } catch (e) {
            console.warn('collab: greeting failed', e);
            return;
          }
          this.send(hello);
        }
      },
    );
  }

  send(text: string): void {
    this.outQueue = this.outQueue.then(async () => {
      if (this.closed) return;
      try {
        const frame = await seal(this.key, text);
        if (!this.closed) this.inner.send(frame);
      } catch (e) {
        console.warn('collab: a frame failed to seal and was lost', e);
      }
    });
  }

  async close(): Promise<void> {
    this.closed = true;
    await this.inner.close();
  }

  private enqueueIncoming(frame: string, onMessage: (text: string) => void): void {
    if (typeof frame !== 'string') return;
    // Read as it arrives, not once opened: the closing that confirms a refusal comes right after.
    const first = !this.heardOnConnection;
    this.heardOnConnection = true;
    this.refusal = first ? plainError(frame) : undefined;
    const step = this.inQueue.then(async () => {
      if (this.closed) return;
      const text = await open(this.key, frame);
      if (!this.closed && text !== undefined) onMessage(text);
    });
    // The receiver reports its own failures (the session guards it); the queue only has to go
    // on, so that one failed frame does not hold back every frame behind it.
    this.inQueue = step.catch(() => {});
  }
}
