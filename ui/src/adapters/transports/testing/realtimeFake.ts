// A loopback stand-in for the hosted realtime service, speaking what its official client speaks
// (protocol 2.0.0): text frames are JSON arrays [joinRef, ref, topic, event, payload]; a
// broadcast pushed by a client is a binary frame of kind 3, and one delivered to a client is a
// binary frame of kind 4. It serves only what rooms use: joining a topic with its broadcast
// settings, broadcasts to the other members of the topic, heartbeats and leaving. Tests use it;
// nothing in the page does.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { WebSocketServer, type RawData, type WebSocket } from 'ws';

const PUSH = 3;
const BROADCAST = 4;
const JSON_ENCODING = 1;

export interface JoinRecord {
  topic: string;
  config: unknown;
}

/** How the fake answers joins: "ok", an error reply, or no reply at all (the client times out). */
export type JoinMode = 'ok' | 'error' | 'silent';

interface Member {
  socket: WebSocket;
  topic: string;
  joinRef: string | null;
  self: boolean;
}

export class RealtimeFake {
  /** Every join seen, in order: which topic and with which settings. */
  readonly joins: JoinRecord[] = [];
  /** API keys presented on connection. */
  readonly apiKeys: string[] = [];
  /** Plain HTTP requests (the client's fallback for sends made before joining). */
  httpRequests = 0;
  joinMode: JoinMode = 'ok';
  private readonly members = new Set<Member>();
  private readonly sockets = new Set<WebSocket>();

  private constructor(
    private readonly http: Server,
    private readonly wss: WebSocketServer,
    readonly url: string,
    private readonly apiKey: string,
  ) {}

  static async start(apiKey: string): Promise<RealtimeFake> {
    let fake: RealtimeFake | null = null;
    const http = createServer((_req, res) => {
      if (fake) fake.httpRequests += 1;
      res.writeHead(404).end();
    });
    const wss = new WebSocketServer({ noServer: true });
    await new Promise<void>((resolve) => http.listen(0, '127.0.0.1', resolve));
    const { port } = http.address() as AddressInfo;
    fake = new RealtimeFake(http, wss, `http://127.0.0.1:${port}`, apiKey);
    const started = fake;
    http.on('upgrade', (req, socket, head) => started.upgrade(req.url ?? '', socket, head, req));
    return started;
  }

  private upgrade(path: string, socket: import('node:stream').Duplex, head: Buffer, req: import('node:http').IncomingMessage): void {
    const url = new URL(path, 'http://fake');
    const key = url.searchParams.get('apikey') ?? '';
    if (url.pathname !== '/realtime/v1/websocket' || url.searchParams.get('vsn') !== '2.0.0') {
      socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
      return;
    }
    this.apiKeys.push(key);
    if (key !== this.apiKey) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.serve(ws));
  }

  private serve(ws: WebSocket): void {
    this.sockets.add(ws);
    ws.on('message', (data, isBinary) => this.onFrame(ws, data, isBinary));
    ws.on('close', () => {
      this.sockets.delete(ws);
      for (const m of this.members) if (m.socket === ws) this.members.delete(m);
    });
  }

  private reply(ws: WebSocket, joinRef: unknown, ref: unknown, topic: string, status: string, response: object): void {
    ws.send(JSON.stringify([joinRef ?? null, ref ?? null, topic, 'phx_reply', { status, response }]));
  }

  private onFrame(ws: WebSocket, data: RawData, isBinary: boolean): void {
    const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(Array.isArray(data) ? data : [Buffer.from(data)]);
    if (isBinary) {
      this.onPush(ws, bytes);
      return;
    }
    let msg: unknown;
    try {
      msg = JSON.parse(bytes.toString('utf8'));
    } catch {
      ws.close(1003, 'not JSON');
      return;
    }
    if (!Array.isArray(msg) || msg.length !== 5) return;
    const [joinRef, ref, topic, event, payload] = msg as [unknown, unknown, string, string, Record<string, unknown>];
    switch (event) {
      case 'heartbeat':
        this.reply(ws, null, ref, 'phoenix', 'ok', {});
        return;
      case 'phx_join': {
        const config = (payload?.['config'] ?? {}) as { broadcast?: { self?: boolean } };
        this.joins.push({ topic, config });
        if (this.joinMode === 'silent') return;
        if (this.joinMode === 'error') {
          this.reply(ws, joinRef, ref, topic, 'error', { reason: 'refused by the fake' });
          return;
        }
        this.members.add({ socket: ws, topic, joinRef: joinRef as string, self: config.broadcast?.self === true });
        this.reply(ws, joinRef, ref, topic, 'ok', { postgres_changes: [] });
        return;
      }
      case 'phx_leave':
        for (const m of this.members) if (m.socket === ws && m.topic === topic) this.members.delete(m);
        this.reply(ws, joinRef, ref, topic, 'ok', {});
        return;
      case 'broadcast': {
        // The JSON form of a push, which the client uses when the payload carries no event name.
        const inner = payload as { event?: unknown; payload?: unknown };
        if (typeof inner?.event === 'string') this.fanOut(ws, topic, inner.event, inner.payload);
        return;
      }
      default:
        // access_token and the like: accepted silently.
        return;
    }
  }

  private onPush(ws: WebSocket, buf: Buffer): void {
    if (buf.length < 7 || buf[0] !== PUSH) return;
    const lengths = [buf[1]!, buf[2]!, buf[3]!, buf[4]!, buf[5]!];
    const encoding = buf[6]!;
    let offset = 7;
    const fields = lengths.map((n) => {
      const text = buf.subarray(offset, offset + n).toString('utf8');
      offset += n;
      return text;
    });
    const [, , topic, event] = fields as [string, string, string, string, string];
    const body = buf.subarray(offset);
    const payload: unknown = encoding === JSON_ENCODING ? JSON.parse(body.toString('utf8')) : body;
    this.fanOut(ws, topic, event, payload);
  }

  private fanOut(from: WebSocket, topic: string, event: string, payload: unknown): void {
    const sender = [...this.members].find((m) => m.socket === from && m.topic === topic);
    if (!sender) return; // only joined members may broadcast
    const frame = encodeBroadcast(topic, event, payload);
    for (const m of this.members) {
      if (m.topic !== topic) continue;
      if (m.socket === from && !m.self) continue;
      m.socket.send(frame);
    }
  }

  /** Ends a topic from the service's side, as when a channel is shut down there. */
  closeTopic(topic: string): void {
    for (const m of [...this.members]) {
      if (m.topic !== topic) continue;
      this.members.delete(m);
      m.socket.send(JSON.stringify([m.joinRef, null, topic, 'phx_close', {}]));
    }
  }

  /** Drops every connection, as a network failure would. */
  dropAll(): void {
    for (const ws of this.sockets) ws.terminate();
  }

  async stop(): Promise<void> {
    for (const ws of this.sockets) ws.terminate();
    await new Promise<void>((resolve) => this.wss.close(() => resolve()));
    await new Promise<void>((resolve) => this.http.close(() => resolve()));
  }
}

function encodeBroadcast(topic: string, event: string, payload: unknown): Buffer {
  const t = Buffer.from(topic, 'utf8');
  const e = Buffer.from(event, 'utf8');
  const body = Buffer.from(JSON.stringify(payload), 'utf8');
  const head = Buffer.from([BROADCAST, t.length, e.length, 0, JSON_ENCODING]);
  return Buffer.concat([head, t, e, body]);
}
