// The engine's BroadcastChannel between windows of this computer. A window does not receive its
// own posts, which is what a room wants; there is nothing to reconnect, so the only status is
// "open".

import type { CollabTransport, TransportStatus } from '../../services/ports';
import { broadcastChannelName } from './frames';

export interface ChannelLike {
  onmessage: ((ev: { data: unknown }) => void) | null;
  postMessage(data: string): void;
  close(): void;
}

export type ChannelFactory = (name: string) => ChannelLike;

/**
 * The engine copies each post whole into every other window of the room, on the page's thread;
 * the LAN relay's limit keeps each copy small enough not to stall a window, and lets a room that
 * works between windows work on the LAN too.
 */
export const BROADCAST_FRAME_LIMIT = 4_194_304;

const engineChannel: ChannelFactory = (name) => new BroadcastChannel(name) as unknown as ChannelLike;

export class BroadcastTransport implements CollabTransport {
  readonly kind = 'broadcast' as const;
  readonly frameLimit = BROADCAST_FRAME_LIMIT;
  private channel: ChannelLike | null = null;

  constructor(
    private readonly channelId: string,
    private readonly firstFrame: () => string,
    private readonly makeChannel: ChannelFactory = engineChannel,
  ) {}

  async connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.channel?.close();
    const channel = this.makeChannel(broadcastChannelName(this.channelId));
    this.channel = channel;
    channel.onmessage = (ev) => {
      if (typeof ev.data === 'string') onMessage(ev.data);
    };
    onStatus({ state: 'open', detail: 'this computer' });
    channel.postMessage(this.firstFrame());
  }

  send(frame: string): void {
    try {
      this.channel?.postMessage(frame);
    } catch (e) {
      console.warn('collab: a frame could not be posted', e);
    }
  }

  async close(): Promise<void> {
    const channel = this.channel;
    this.channel = null;
    if (channel) {
      channel.onmessage = null;
      channel.close();
    }
  }
}
