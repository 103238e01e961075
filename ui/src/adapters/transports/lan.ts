// A WebSocket to a LAN room host's relay, kept open until `close`. The relay admits a connection
// only when its first frame is the access check, so that frame goes out on the socket itself
// before "open" is reported (and so before the sealed greeting).

import type { CollabTransport, TransportStatus } from '../../services/ports';

/** The part of the engine's WebSocket this transport uses; tests under Node pass another. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
/** The relay drops a longer text frame without a word. */
export const RELAY_FRAME_LIMIT = 4_194_304;
const LONGEST_WAIT_MS = 30_000;

const engineSocket: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

/** The wait before attempt n + 1 after n failed ones: 1, 2, 4, 8, 16, then 30 s. */
export function retryDelayMs(retries: number): number {
  return Math.min(LONGEST_WAIT_MS, 1000 * 2 ** Math.min(retries, 15));
}

export class LanTransport implements CollabTransport {
  readonly kind = 'lan' as const;
  readonly frameLimit = RELAY_FRAME_LIMIT;
  private socket: SocketLike | null = null;
  private retries = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = true;
  private onMessage: (frame: string) => void = () => {};
  private onStatus: (status: TransportStatus) => void = () => {};
  private socketGone: (() => void) | null = null;

  constructor(
    private readonly url: string,
    private readonly firstFrame: () => string,
    private readonly makeSocket: SocketFactory = engineSocket,
  ) {}

  async connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void> {
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.closed = false;
    this.retries = 0;
    this.attempt();
  }

  send(frame: string): void {
    const socket = this.socket;
    if (socket && socket.readyState === OPEN) socket.send(frame);
  }

  close(): Promise<void> {
    this.closed = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const socket = this.socket;
    if (!socket) return Promise.resolve();
    return new Promise((resolve) => {
      this.socketGone = resolve;
      socket.close();
    });
  }

  private status(status: TransportStatus): void {
    try {
      this.onStatus(status);
    } catch (e) {
      console.warn('collab: status listener failed', e);
    }
  }

  private attempt(): void {
    this.timer = null;
    if (this.closed) return;
    const url = this.url;
    this.status({ state: 'connecting', detail: url });
    let socket: SocketLike;
    try {
      socket = this.makeSocket(url);
    } catch {
      // A malformed address fails at once; treated like a host that is down.
      this.status({ state: 'error', detail: `cannot reach ${url}` });
      this.status({ state: 'closed' });
      this.scheduleNext();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.retries = 0;
      try {
        socket.send(this.firstFrame());
      } catch (e) {
        console.warn('collab: the access check could not be sent', e);
      }
      this.status({ state: 'open', detail: url });
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.onMessage(ev.data);
    };
    socket.onerror = () => this.status({ state: 'error', detail: `cannot reach ${url}` });
    socket.onclose = () => {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      if (this.socket === socket) this.socket = null;
      this.status({ state: 'closed' });
      const gone = this.socketGone;
      this.socketGone = null;
      gone?.();
      this.scheduleNext();
    };
  }

  private scheduleNext(): void {
    if (this.closed) return;
    const wait = retryDelayMs(this.retries);
    this.retries += 1;
    this.timer = setTimeout(() => this.attempt(), wait);
  }
}
