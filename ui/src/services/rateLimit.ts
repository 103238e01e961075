// The HTTP layer that every outside source goes through: requests wait in one queue, the most
// urgent first, and each host is asked at most once per pace interval.

import { systemClock, type Clock, type HttpPort, type HttpRequest, type HttpResponse, type Priority } from './ports';

export interface RateLimitOptions {
  /** Least time between two requests to one host. */
  paceMs?: number;
  clock?: Clock;
}

interface Job {
  req: HttpRequest;
  priority: Priority;
  seq: number;
  host: string;
  resolve: (r: HttpResponse) => void;
  reject: (e: unknown) => void;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

export class RateLimitedHttp implements HttpPort {
  private readonly queue: Job[] = [];
  private readonly nextAt = new Map<string, number>();
  private readonly paceMs: number;
  private readonly clock: Clock;
  private seq = 0;
  private pumpQueued = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly inner: HttpPort,
    options: RateLimitOptions = {},
  ) {
    this.paceMs = options.paceMs ?? 250;
    this.clock = options.clock ?? systemClock;
  }

  request(req: HttpRequest): Promise<HttpResponse> {
    return new Promise((resolve, reject) => {
      const job: Job = { req, priority: req.priority ?? 1, seq: this.seq++, host: hostOf(req.url), resolve, reject };
      if (req.signal?.aborted) {
        reject(req.signal.reason);
        return;
      }
      req.signal?.addEventListener(
        'abort',
        () => {
          const i = this.queue.indexOf(job);
          if (i >= 0) {
            this.queue.splice(i, 1);
            reject(req.signal?.reason);
          }
        },
        { once: true },
      );
      this.queue.push(job);
      this.schedulePump();
    });
  }

  /** Requests still waiting for their turn. */
  get waiting(): number {
    return this.queue.length;
  }

  // The pump runs after the current task, so requests made together are ordered by priority
  // rather than by who called first.
  private schedulePump(): void {
    if (this.pumpQueued) return;
    this.pumpQueued = true;
    queueMicrotask(() => {
      this.pumpQueued = false;
      this.pump();
    });
  }

  private pump(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const now = this.clock.now().getTime();
    this.queue.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
    for (let i = 0; i < this.queue.length; ) {
      const job = this.queue[i] as Job;
      if ((this.nextAt.get(job.host) ?? 0) <= now) {
        this.queue.splice(i, 1);
        this.nextAt.set(job.host, now + this.paceMs);
        this.start(job);
      } else {
        i++;
      }
    }
    if (this.queue.length === 0) return;
    let soonest = Infinity;
    for (const job of this.queue) soonest = Math.min(soonest, this.nextAt.get(job.host) ?? 0);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.pump();
    }, Math.max(0, soonest - now));
  }

  private start(job: Job): void {
    this.inner.request(job.req).then(job.resolve, job.reject);
  }
}
