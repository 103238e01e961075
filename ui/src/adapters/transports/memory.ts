// Transports joined in memory through a hub that copies each frame to every other open member,
// as the LAN relay does: the double that session and controller tests run on, and the reference
// the contract suite holds the real transports to.

import { utf8Length } from '../../domain/utf8Length';
import type { CollabTransport, TransportStatus } from '../../services/ports';
import { RELAY_FRAME_LIMIT } from './lan';

export class MemoryHub {
  readonly members = new Set<MemoryTransport>();

  /** Frames longer than `frameLimit` are dropped, as the LAN relay drops them. */
  transport(kind: CollabTransport['kind'] = 'broadcast', frameLimit = RELAY_FRAME_LIMIT): MemoryTransport {
    return new MemoryTransport(this, kind, frameLimit);
  }
}

export class MemoryTransport implements CollabTransport {
  /** Every frame handed to `send`, delivered or not. */
  readonly sent: string[] = [];
  private onMessage: ((frame: string) => void) | null = null;
  private onStatus: ((status: TransportStatus) => void) | null = null;

  constructor(
    private readonly hub: MemoryHub,
    readonly kind: CollabTransport['kind'] = 'broadcast',
    readonly frameLimit = RELAY_FRAME_LIMIT,
  ) {}

  get open(): boolean {
    return this.onMessage !== null;
  }

  async connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.hub.members.add(this);
    onStatus({ state: 'open', detail: 'memory' });
  }

  send(frame: string): void {
    this.sent.push(frame);
    // A member cut off from the hub reaches nobody, as a dropped socket does.
    if (!this.open || !this.hub.members.has(this) || utf8Length(frame) > this.frameLimit) return;
    for (const member of this.hub.members) {
      // Delivered on a later turn, as every real transport does.
      if (member !== this) queueMicrotask(() => member.deliver(frame));
    }
  }

  /** Hands a frame to this side's receiver as if it had come over the wire. */
  deliver(frame: string): void {
    this.onMessage?.(frame);
  }

  /** Reports a status as if the wire had changed. */
  report(status: TransportStatus): void {
    this.onStatus?.(status);
  }

  async close(): Promise<void> {
    const onStatus = this.onStatus;
    this.onMessage = null;
    this.onStatus = null;
    this.hub.members.delete(this);
    onStatus?.({ state: 'closed' });
  }
}

/** Two members of one hub: what one sends, the other receives. */
export function memoryPair(kind: CollabTransport['kind'] = 'broadcast'): [MemoryTransport, MemoryTransport] {
  const hub = new MemoryHub();
  return [hub.transport(kind), hub.transport(kind)];
}
