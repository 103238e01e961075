// A channel of the hosted broadcast service (Supabase Realtime). Its official client is loaded
// only when a hosted room starts, so the page does not carry it otherwise; reconnection is left to
// that client.

import type { CollabTransport, TransportStatus } from '../../services/ports';
import { hostedChannelName } from './frames';

const DETAIL = 'Supabase Realtime';
/**
 * The service refuses a broadcast whose payload passes 256 KB (its free plan's limit); the
 * payload wraps the frame in the event's envelope, so the frame keeps a few kilobytes clear.
 */
export const HOSTED_FRAME_LIMIT = 250_000;
export const CLIENT_MISSING = 'the Supabase Realtime client is not installed';

/** The few calls of the client this transport makes; the official module satisfies them. */
export interface HostedChannel {
  on(type: 'broadcast', filter: { event: string }, callback: (message: { payload?: unknown }) => void): HostedChannel;
  subscribe(callback: (state: string, err?: Error) => void): HostedChannel;
  send(message: { type: 'broadcast'; event: string; payload: unknown }): Promise<unknown>;
  unsubscribe(): Promise<unknown>;
}

export interface HostedClient {
  channel(name: string, options: { config: { broadcast: { self: boolean } } }): HostedChannel;
  removeChannel(channel: HostedChannel): Promise<unknown>;
}

export interface HostedClientModule {
  createClient(url: string, key: string, options: Record<string, unknown>): HostedClient;
}

/** Options only tests need: another loader, or settings of the client's realtime part. */
export interface SupabaseTransportOptions {
  load?: () => Promise<HostedClientModule>;
  /** Passed to the client as its `realtime` options (a WebSocket class, a join time-out). */
  realtime?: Record<string, unknown>;
}

const loadOfficialClient = async (): Promise<HostedClientModule> =>
  (await import('@supabase/supabase-js')) as unknown as HostedClientModule;

export class SupabaseTransport implements CollabTransport {
  readonly kind = 'supabase' as const;
  readonly frameLimit = HOSTED_FRAME_LIMIT;
  private client: HostedClient | null = null;
  private channel: HostedChannel | null = null;
  private subscribed = false;
  private closed = false;

  constructor(
    private readonly url: string,
    private readonly anonKey: string,
    private readonly channelId: string,
    private readonly firstFrame: () => string,
    private readonly options: SupabaseTransportOptions = {},
  ) {}

  async connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.closed = false;
    onStatus({ state: 'connecting', detail: DETAIL });
    let module: HostedClientModule;
    try {
      module = await (this.options.load ?? loadOfficialClient)();
      if (typeof module?.createClient !== 'function') throw new Error('no createClient');
    } catch {
      onStatus({ state: 'error', detail: CLIENT_MISSING });
      return;
    }
    if (this.closed) return;

    const realtime = { ...this.options.realtime };
    let client: HostedClient;
    let channel: HostedChannel;
    try {
      // A room needs no sign-in, and none may be kept in page storage.
      client = module.createClient(this.url, this.anonKey, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        realtime,
      });
      channel = client.channel(hostedChannelName(this.channelId), { config: { broadcast: { self: false } } });
    } catch (e) {
      // The client refuses a project address it cannot use; the user sees why.
      onStatus({ state: 'error', detail: e instanceof Error ? e.message : String(e) });
      return;
    }
    this.client = client;
    this.channel = channel;
    channel.on('broadcast', { event: 'msg' }, (message) => {
      const payload = message?.payload;
      const text = typeof payload === 'object' && payload !== null ? (payload as { text?: unknown }).text : undefined;
      if (typeof text === 'string') onMessage(text);
    });
    channel.subscribe((state) => {
      if (this.closed) return;
      switch (state) {
        case 'SUBSCRIBED':
          this.subscribed = true;
          onStatus({ state: 'open', detail: DETAIL });
          this.send(this.firstFrame());
          break;
        case 'CHANNEL_ERROR':
        case 'TIMED_OUT':
          this.subscribed = false;
          onStatus({ state: 'error', detail: state });
          break;
        case 'CLOSED':
          this.subscribed = false;
          onStatus({ state: 'closed' });
          break;
      }
    });
  }

  send(frame: string): void {
    // Before the channel has joined, the client would post the frame over HTTP instead; a frame
    // that cannot go out on the channel is lost, as on the other transports.
    if (!this.subscribed || !this.channel) return;
    this.channel.send({ type: 'broadcast', event: 'msg', payload: { text: frame } }).catch(() => {});
  }

  async close(): Promise<void> {
    this.closed = true;
    this.subscribed = false;
    const { client, channel } = this;
    this.client = null;
    this.channel = null;
    if (client && channel) {
      try {
        await client.removeChannel(channel);
      } catch {
        // already gone
      }
    }
  }
}
