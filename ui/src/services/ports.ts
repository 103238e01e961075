// The ways the page's services reach outside data, storage, secrets, files, rooms and the host's
// relays. Services depend on these shapes only; the composition root picks the desktop or browser
// adapter.

import type { Box, ShipState } from '../domain/ships';

/** 0: the user is looking at it; 1: normal; 2: background. */
export type Priority = 0 | 1 | 2;

export interface HttpRequest {
  url: string;
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  /** Only the rate-limited layer reads it; plain adapters ignore it. */
  priority?: Priority;
  signal?: AbortSignal;
}

export interface HttpResponse {
  status: number;
  /** The final URL, after redirects. */
  url: string;
  /** Header names in lower case. */
  headers: Record<string, string>;
  /** The body as text. */
  body: string;
}

export interface HttpPort {
  /** Resolves with any status; rejects only when no answer came (network, refusal, abort). */
  request(req: HttpRequest): Promise<HttpResponse>;
}

export interface KvStore {
  /** The stored value, or undefined when none. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  /** Completes when written. */
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
}

export interface SecretStore {
  /** The secret's value, or null when none is stored. */
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<void>;
  delete(name: string): Promise<void>;
  /** Those of the names under which a secret is stored, in the order given. */
  status(names: string[]): Promise<string[]>;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FileSaver {
  /** Asks where to save and writes the bytes; resolves with the path, or null when cancelled. */
  saveBytes(defaultName: string, data: Uint8Array, filters: FileFilter[]): Promise<string | null>;
}

export interface Clock {
  now(): Date;
}

export const systemClock: Clock = { now: () => new Date() };

/** Carries messages to every window of the program; receivers check what arrives. */
export interface WindowChannel<T> {
  post(msg: T): Promise<void>;
  listen(onMessage: (msg: unknown) => void): Promise<() => void>;
}

export interface TransportStatus {
  state: 'connecting' | 'open' | 'closed' | 'error';
  /** Shown to the user next to the state. */
  detail?: string;
}

/** Moves text frames of one room; merging is the replicated state's business. */
export interface CollabTransport {
  readonly kind: 'lan' | 'broadcast' | 'supabase';
  /** The longest frame `send` carries, in bytes of its UTF-8 form; a longer one is lost. */
  readonly frameLimit: number;
  /** Completes once connecting has begun; frames and status changes then come through the callbacks. */
  connect(onMessage: (frame: string) => void, onStatus: (status: TransportStatus) => void): Promise<void>;
  /** Sends when the transport can carry the frame, else the frame is lost. */
  send(frame: string): void;
  /** Completes when shut. */
  close(): Promise<void>;
}

/** The AIS relay's status as the host sends it. */
export interface AisStatus {
  state: Extract<ShipState, 'connecting' | 'open' | 'error' | 'closed'>;
  detail: string;
  messages: number;
}

/** The host's AIS relay: the commands that start and stop it and the two events it sends. */
export interface AisBridge {
  /** Starts the relay, or gives the running one new boxes; rejects with the host's text. */
  start(key: string, boxes: Box[]): Promise<void>;
  stop(): Promise<void>;
  /** Resolves once both events are heard, with one function that stops hearing both. */
  listen(onBatch: (payload: string) => void, onStatus: (status: AisStatus) => void): Promise<() => void>;
}

/** A room hosted by this computer. */
export interface HostInfo {
  /** "ws://{ip}:{port}", for other computers. */
  url: string;
  /** "ws://127.0.0.1:{port}", for this computer's own page. */
  localUrl: string;
  ip: string;
  port: number;
  room: string;
  needsCode: boolean;
}

/** A room found on the local network. */
export interface LanPeer {
  name: string;
  room: string;
  user: string;
  url: string;
  needsCode: boolean;
}

/** The host's LAN room commands (desktop only). */
export interface LanHostPort {
  start(room: string, user: string, code: string): Promise<HostInfo>;
  stop(): Promise<void>;
  discover(timeoutMs: number): Promise<LanPeer[]>;
}
