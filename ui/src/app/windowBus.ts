// The window bus between the main window and its pop-outs, on one shell event. The main window
// mirrors its state to the pop-outs and runs the once-per-application actions that pop-outs
// hand it; pop-outs never run those themselves.

import type { WindowChannel } from '../services/ports';
import type { AppState, AppStore } from './store';

export const WINDOW_BUS_EVENT = 'kavrel://windows';
export const MAIN_WINDOW = 'main';
export const MIRROR_MS = 250;

export type BusMessage =
  | { kind: 'hello'; from: string }
  | { kind: 'state'; from: string; state: Partial<AppState> }
  | { kind: 'call'; from: string; id: number; path: string; method: string; args: unknown[] }
  | { kind: 'reply'; from: string; to: string; id: number; ok: boolean; value: unknown }
  | { kind: 'ui'; from: string; what: 'collab' }
  | { kind: 'compare'; from: string; isos: string[] };

/** Carries bus messages to every other window; replaced in tests by an in-memory hub. */
export type BusTransport = WindowChannel<BusMessage>;

/**
 * Fields each window keeps for itself: the room runs in the main window only, each window has
 * its own vessel table and feeds, and panels and toasts belong to the window that shows them.
 */
const NOT_MIRRORED: ReadonlySet<keyof AppState> = new Set<keyof AppState>([
  'collab',
  'ships',
  'shipStatus',
  'shipProfiles',
  'health',
  'panel',
  'toast',
  'desktop',
]);

function mirrored(state: AppState): Partial<AppState> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(state)) if (!NOT_MIRRORED.has(k as keyof AppState)) out[k] = v;
  return out as Partial<AppState>;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function parse(raw: unknown): BusMessage | null {
  if (!isRecord(raw) || typeof raw['from'] !== 'string') return null;
  switch (raw['kind']) {
    case 'hello':
      return raw as BusMessage;
    case 'state':
      return isRecord(raw['state']) ? (raw as BusMessage) : null;
    case 'call':
      return typeof raw['id'] === 'number' &&
        typeof raw['path'] === 'string' &&
        typeof raw['method'] === 'string' &&
        Array.isArray(raw['args'])
        ? (raw as BusMessage)
        : null;
    case 'reply':
      return typeof raw['id'] === 'number' && typeof raw['to'] === 'string' && typeof raw['ok'] === 'boolean'
        ? (raw as BusMessage)
        : null;
    case 'ui':
      return raw['what'] === 'collab' ? (raw as BusMessage) : null;
    case 'compare':
      return Array.isArray(raw['isos']) && raw['isos'].every((x) => typeof x === 'string') ? (raw as BusMessage) : null;
    default:
      return null;
  }
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface WindowBusOptions {
  /** This window's label. */
  label: string;
  popout: boolean;
  store: AppStore;
  transport: BusTransport;
  /** Brings the main window to the front (the main window runs it); without one it stays put. */
  focusMain?: () => Promise<void>;
  /** Receives the countries of a comparison sent to this window. */
  onCompare?: (isos: string[]) => void;
}

type Method = (...args: unknown[]) => unknown;

export class WindowBus {
  readonly label: string;
  readonly popout: boolean;
  /** In a pop-out: settles once the main window's state has arrived. In the main window: at once. */
  readonly ready: Promise<void>;

  private readonly store: AppStore;
  private readonly transport: BusTransport;
  private readonly focusMain: () => Promise<void>;
  private readonly onCompare: (isos: string[]) => void;
  private readonly targets = new Map<string, object>();
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private markReady: () => void = () => {};
  private callSeq = 0;
  private stops: Array<() => void> = [];
  // Main window mirroring state.
  private popoutsSeen = false;
  private lastSent: Partial<AppState> = {};
  private lastSentAt = -Infinity;
  private mirrorTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(opts: WindowBusOptions) {
    this.label = opts.label;
    this.popout = opts.popout;
    this.store = opts.store;
    this.transport = opts.transport;
    this.focusMain = opts.focusMain ?? (async () => {});
    this.onCompare = opts.onCompare ?? (() => {});
    this.ready = opts.popout ? new Promise<void>((resolve) => (this.markReady = resolve)) : Promise.resolve();
  }

  async start(): Promise<void> {
    const unlisten = await this.transport.listen((raw) => this.receive(raw));
    this.stops.push(unlisten);
    if (this.popout) {
      this.stops.push(
        this.store.subscribe((s, prev) => {
          // The collaboration panel lives in the main window, where the room runs.
          if (s.panel === 'collab' && prev.panel !== 'collab') {
            this.store.set({ panel: 'none' });
            this.post({ kind: 'ui', from: this.label, what: 'collab' });
          }
        }),
      );
      this.post({ kind: 'hello', from: this.label });
    } else {
      this.stops.push(this.store.subscribe(() => this.scheduleMirror()));
    }
  }

  stop(): void {
    for (const s of this.stops) s();
    this.stops = [];
    if (this.mirrorTimer !== null) clearTimeout(this.mirrorTimer);
    this.mirrorTimer = null;
  }

  /**
   * In a pop-out, replaces each named method of target by a call that runs the main window's
   * method of the same name and resolves with its result. In the main window the methods stay
   * as they are; target is only made reachable for the pop-outs' calls under path.
   */
  forwardToMain(target: object, path: string, methodNames: readonly string[]): void {
    if (!this.popout) {
      this.targets.set(path, target);
      return;
    }
    for (const name of methodNames) {
      Object.defineProperty(target, name, {
        configurable: true,
        writable: true,
        value: (...args: unknown[]) => this.call(path, name, args),
      });
    }
  }

  /** Sends a comparison's countries to the other windows. */
  sendCompare(isos: string[]): void {
    this.post({ kind: 'compare', from: this.label, isos });
  }

  private call(path: string, method: string, args: unknown[]): Promise<unknown> {
    const id = ++this.callSeq;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.post({ kind: 'call', from: this.label, id, path, method, args });
    });
  }

  private post(msg: BusMessage): void {
    this.transport.post(msg).catch((e: unknown) => {
      if (msg.kind === 'call') {
        const p = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        p?.reject(new Error(errorText(e)));
      }
    });
  }

  private receive(raw: unknown): void {
    const msg = parse(raw);
    if (!msg || msg.from === this.label) return;
    if (this.popout) this.receiveInPopout(msg);
    else this.receiveInMain(msg);
  }

  private receiveInPopout(msg: BusMessage): void {
    switch (msg.kind) {
      case 'state':
        if (msg.from !== MAIN_WINDOW) return;
        this.store.set(msg.state);
        this.markReady();
        return;
      case 'reply': {
        if (msg.to !== this.label) return;
        const p = this.pending.get(msg.id);
        if (!p) return;
        this.pending.delete(msg.id);
        if (msg.ok) p.resolve(msg.value);
        else p.reject(new Error(errorText(msg.value)));
        return;
      }
      case 'compare':
        this.onCompare(msg.isos);
        return;
      default:
        return;
    }
  }

  private receiveInMain(msg: BusMessage): void {
    switch (msg.kind) {
      case 'hello':
        this.popoutsSeen = true;
        this.sendState(true);
        return;
      case 'call':
        void this.answer(msg);
        return;
      case 'ui':
        this.store.set({ panel: 'collab' });
        void this.focusMain();
        return;
      case 'compare':
        this.onCompare(msg.isos);
        return;
      default:
        return;
    }
  }

  private async answer(msg: Extract<BusMessage, { kind: 'call' }>): Promise<void> {
    let ok = true;
    let value: unknown;
    try {
      const target = this.targets.get(msg.path) as Record<string, unknown> | undefined;
      const fn = target?.[msg.method];
      if (typeof fn !== 'function') throw new Error(`${msg.path}.${msg.method} is not available in the main window`);
      value = await (fn as Method).apply(target, msg.args);
    } catch (e) {
      ok = false;
      value = errorText(e);
    }
    this.post({ kind: 'reply', from: this.label, to: msg.from, id: msg.id, ok, value: value ?? null });
  }

  // Bursts of store changes leave as one message, and never more than one per MIRROR_MS.
  private scheduleMirror(): void {
    if (!this.popoutsSeen || this.mirrorTimer !== null) return;
    const wait = Math.max(0, this.lastSentAt + MIRROR_MS - Date.now());
    this.mirrorTimer = setTimeout(() => {
      this.mirrorTimer = null;
      this.sendState(false);
    }, wait);
  }

  /** Sends the mirrored fields: all of them to a new pop-out, else those that changed. */
  private sendState(full: boolean): void {
    const now = mirrored(this.store.get());
    const state: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(now)) {
      if (full || this.lastSent[k as keyof AppState] !== v) state[k] = v;
    }
    this.lastSent = now;
    this.lastSentAt = Date.now();
    if (!full && Object.keys(state).length === 0) return;
    this.post({ kind: 'state', from: this.label, state: state as Partial<AppState> });
  }
}
