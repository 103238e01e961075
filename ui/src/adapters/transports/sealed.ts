// Seals every frame with the room key on the way out and opens it on the way in, so that what
// the inner transport carries is ciphertext. Sealing and opening are asynchronous; two promise
// queues keep frames in call order in each direction, a slow frame holding back those behind it.

import type { CollabTransport, TransportStatus } from '../../services/ports';
import { open, seal } from '../../services/roomCrypto';

/** The LAN relay's refusal is the one plain frame a member must see; written exactly so, no blanks. */
const PLAIN_ERROR = '{"type":"error"';

export class SealedTransport implements CollabTransport {
  readonly kind: CollabTransport['kind'];
  private inQueue: Promise<void> = Promise.resolve();
  private outQueue: Promise<void> = Promise.resolve();
  private closed = false;

  constructor(
    private readonly inner: CollabTransport,
    private readonly key: CryptoKey,
    private readonly greeting: () => string,
  ) {
    this.kind = inner.kind;
  }

  connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.closed = false;
    return this.inner.connect(
      (frame) => this.enqueueIncoming(frame, onMessage),
      (status) => {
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
    this.inQueue = this.inQueue.then(async () => {
      if (this.closed || typeof frame !== 'string') return;
      const text = await open(this.key, frame);
      const passed = text ?? (frame.startsWith(PLAIN_ERROR) ? frame : undefined);
      if (passed === undefined || this.closed) return;
      try {
        onMessage(passed);
      } catch (e) {
        // One receiver failure must not stall the room: the next frame is still delivered.
        console.warn('collab: a frame failed in its receiver', e);
      }
    });
  }
}
