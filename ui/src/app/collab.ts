// The controller's collaboration section: a workspace's room settings become a running room (keys,
// identity, session, sealed transport), the session is mirrored into the store, and the views read
// and write the shared collections through it. Rooms run in the main window only; without a room
// the collections live in the offline room "private", which is never connected.

import type { Collection, Row } from '../domain/collab/crdt';
import { byCode, type Iso3 } from '../domain/country';
import type { AlertLevel, RiskModel } from '../domain/risk/types';
import type { CollabMode, Workspace, WorkspaceCollab } from '../domain/workspace';
import type { CollabIdentity, Presence } from '../services/collabTypes';
import type {
  Clock,
  CollabTransport,
  HostInfo,
  KvStore,
  LanHostPort,
  LanPeer,
  SecretStore,
  TransportStatus,
} from '../services/ports';
import type { RoomKeys } from '../services/roomCrypto';
import type { AppStore } from './store';

export type { HostInfo, LanHostPort, LanPeer };

export const OFFLINE_ROOM = 'private';
export const OFFLINE_NODE = 'local';
/** Keeps every replica id well inside the 64 characters a stamp's node may have. */
export const MAX_WINDOW_ID = 32;
export const DISCOVER_TIMEOUT_MS = 3_000;
export const SHARED_MODEL_PREFIX = 'shared:';
const NODE_KEY = 'node';

export const NEEDS_DESKTOP = 'Hosting a LAN room needs the desktop app.';
export const NEEDS_JOIN_URL = 'Pick a room or enter its address (ws://host:port).';
export const NEEDS_SUPABASE = 'Set the Supabase URL and anon key first.';

/** What the section needs of one room's session. */
export interface RoomSession {
  readonly status: TransportStatus;
  readonly peers: ReadonlyMap<string, Presence>;
  load(): Promise<void>;
  subscribe(listener: () => void): () => void;
  hello(): string;
  connect(transport: CollabTransport): Promise<void>;
  disconnect(): Promise<void>;
  /** Writes any change still waiting to be saved, and waits for the write. */
  flush?(): Promise<void>;
  setSelected(iso3: Iso3 | null): void;
  put(coll: Collection, key: string, value: unknown): void;
  list(coll: Collection): Row[];
  prunePeers(): void;
}

/**
 * The pieces a room is built from. The composition root passes the real session, transports and
 * host bridge; tests pass doubles that record what was built.
 */
export interface CollabKit {
  session(room: string, identity: CollabIdentity, kv: KvStore, clock: Clock, newId: () => string): RoomSession;
  deriveKeys(room: string, passphrase: string): Promise<RoomKeys>;
  newPassphrase(): string;
  sealed(inner: CollabTransport, key: CryptoKey, greeting: () => string): CollabTransport;
  lan(url: string, firstFrame: () => string): CollabTransport;
  broadcast(channelId: string, firstFrame: () => string): CollabTransport;
  supabase(url: string, anonKey: string, channelId: string, firstFrame: () => string): CollabTransport;
  relayHello(proof: string): string;
  knock(): string;
  lanHost: LanHostPort;
}

export interface AnnotationTarget {
  kind: 'country';
  iso3: Iso3;
}

export interface Annotation {
  id: string;
  target: AnnotationTarget;
  text: string;
  tags: string[];
  author: string;
  authorName: string;
  createdAt: string;
  updatedAt: string;
}

export interface Comment {
  id: string;
  target: AnnotationTarget;
  parentId: string | null;
  text: string;
  tags: string[];
  author: string;
  authorName: string;
  createdAt: string;
}

export interface SharedReport {
  id: string;
  iso3: Iso3;
  title: string;
  summary: string;
  score: number;
  level: AlertLevel;
  author: string;
  authorName: string;
  createdAt: string;
}

/** A shared model as the team panel lists it. */
export interface SharedModelEntry {
  readonly key: string;
  /** The id the model choice lists it by. */
  readonly id: string;
  readonly name: string;
  /** Who last wrote it. */
  readonly by: string;
}

/**
 * A shared report as the team panel lists it. The fields are a teammate's: one of another type
 * reads as empty text, an unknown level as "normal".
 */
export interface SharedReportEntry {
  readonly key: string;
  readonly iso3: Iso3;
  readonly title: string;
  readonly summary: string;
  readonly level: AlertLevel;
  readonly author: string;
  readonly authorName: string;
  readonly createdAt: string;
}

const LEVELS: readonly AlertLevel[] = ['normal', 'watch', 'warning'];
const textOf = (v: unknown): string => (typeof v === 'string' ? v : '');
const isLevel = (v: unknown): v is AlertLevel => LEVELS.some((level) => level === v);

export interface CollabRoomDeps {
  store: AppStore;
  desktop: boolean;
  /** A pop-out never runs a room: its notes stay in its own offline room. */
  popout: boolean;
  clock: Clock;
  newId: () => string;
  kit: CollabKit;
  /** This window's own part of its replica ids, the same across its reloads. */
  windowId(): string;
  kv(): KvStore;
  secrets(): SecretStore;
  supabaseUrl(): string;
  saveWorkspace(workspace: Workspace): Promise<void>;
}

/** The id under which the model choice lists a shared model's row. */
export function sharedModelId(row: Row): string {
  const id = typeof row['id'] === 'string' ? row['id'] : row._key;
  return id.startsWith(SHARED_MODEL_PREFIX) ? id : SHARED_MODEL_PREFIX + id;
}

/**
 * A room member's replica id: the install's node, the user, and the window. Two windows of one
 * user are two replicas, each greeting the other and breaking ties of equal times the same way.
 */
export function memberNode(installNode: string, userId: string, windowId: string): string {
  return `${installNode}-${userId.slice(0, 4)}-${windowId.slice(0, MAX_WINDOW_ID)}`;
}

/** The offline room's replica id of one window; every window of the program keeps that room. */
export function offlineNode(windowId: string): string {
  return `${OFFLINE_NODE}-${windowId.slice(0, MAX_WINDOW_ID)}`;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export class CollabRoom {
  /** The current session: a started room's, the offline room's, or none. */
  session: RoomSession | null = null;

  private readonly deps: CollabRoomDeps;
  private unsubscribe: (() => void) | null = null;
  /** Settles once the offline room has read its stored state; writes wait for it. */
  private offlineLoaded: Promise<void> | null = null;
  /**
   * Raised by every start and stop. A start that finds it changed after one of its waits was
   * overtaken, and goes no further, so only the newest start leaves a session behind.
   */
  private generation = 0;
  /**
   * While this computer hosts: its relay's loopback address, which its own member dials, and the
   * address on the network that teammates join, which the views show in its place.
   */
  private hosting: { localUrl: string; url: string } | null = null;
  /** The error of the last failed attempt, shown until the next attempt reports itself. */
  private shownError: TransportStatus | null = null;

  constructor(deps: CollabRoomDeps) {
    this.deps = deps;
  }

  /** Never rejects: whatever goes wrong is shown as an error toast, as the panel has no other place. */
  async startCollab(mode: CollabMode, room: string, code: string, joinUrl: string, silent = false): Promise<void> {
    if (this.deps.popout) return;
    const generation = ++this.generation;
    try {
      await this.stop(false);
      if (generation !== this.generation) return;
      await this.start(generation, mode, room, code, joinUrl, silent);
    } catch (e) {
      this.deps.store.toast(errorText(e), 'error');
    }
  }

  private async start(
    generation: number,
    mode: CollabMode,
    room: string,
    code: string,
    joinUrl: string,
    silent: boolean,
  ): Promise<void> {
    const { store, kit } = this.deps;
    const { workspace, user } = store.get();
    if (!workspace || !user) return;

    const passphrase = mode !== 'off' && code.trim() === '' ? kit.newPassphrase() : code;
    const settings: WorkspaceCollab = { mode, room, code: passphrase, joinUrl };
    await this.deps.saveWorkspace({ ...workspace, collab: settings });
    if (mode === 'off' || generation !== this.generation) return;

    const keys = await kit.deriveKeys(room, passphrase);
    const channelId = keys.proof.slice(0, 24);
    const kv = this.deps.kv();
    let node = await kv.get<string>(NODE_KEY);
    if (!node) {
      node = this.deps.newId().slice(0, 12);
      await kv.set(NODE_KEY, node);
    }
    const identity: CollabIdentity = {
      node: memberNode(node, user.id, this.deps.windowId()),
      userId: user.id,
      userName: user.name,
      color: user.color,
    };
    const session = kit.session(room, identity, kv, this.deps.clock, this.deps.newId);
    await session.load();
    if (generation !== this.generation) return;
    this.adopt(session);
    store.set({ collab: { ...store.get().collab, identity } });

    try {
      const transport = await this.transportFor(settings, keys, channelId, user.name, silent, generation);
      if (transport && generation === this.generation) {
        await session.connect(kit.sealed(transport, keys.key, () => session.hello()));
      }
    } catch (e) {
      store.toast(errorText(e), 'error');
    }
    if (generation === this.generation) this.syncCollabView();
  }

  private async transportFor(
    settings: WorkspaceCollab,
    keys: RoomKeys,
    channelId: string,
    userName: string,
    silent: boolean,
    generation: number,
  ): Promise<CollabTransport | null> {
    const { kit, desktop, store } = this.deps;
    switch (settings.mode) {
      case 'local':
        return kit.broadcast(channelId, () => kit.knock());
      case 'lan-host': {
        if (!desktop) throw new Error(NEEDS_DESKTOP);
        const info = await kit.lanHost.start(settings.room, userName, keys.proof);
        if (generation !== this.generation) return null;
        this.hosting = { localUrl: info.localUrl, url: info.url };
        if (!silent) store.toast(`Hosting "${settings.room}" at ${info.url}, end-to-end encrypted`, 'ok');
        return kit.lan(info.localUrl, () => kit.relayHello(keys.proof));
      }
      case 'lan-join':
        if (settings.joinUrl.trim() === '') throw new Error(NEEDS_JOIN_URL);
        return kit.lan(settings.joinUrl.trim(), () => kit.relayHello(keys.proof));
      case 'supabase': {
        const anonKey = (await this.deps.secrets().get('supabase.anonKey'))?.trim() ?? '';
        const url = this.deps.supabaseUrl().trim();
        if (anonKey === '' || url === '') throw new Error(NEEDS_SUPABASE);
        return kit.supabase(url, anonKey, channelId, () => kit.knock());
      }
      default:
        return null;
    }
  }

  async stopCollab(save = true): Promise<void> {
    ++this.generation;
    await this.stop(save);
  }

  private async stop(save: boolean): Promise<void> {
    const { store, desktop, kit } = this.deps;
    const session = this.session;
    if (session) {
      this.unsubscribe?.();
      this.unsubscribe = null;
      this.session = null;
      this.offlineLoaded = null;
      await session.disconnect();
      await session.flush?.();
    }
    this.hosting = null;
    if (desktop) {
      try {
        await kit.lanHost.stop();
      } catch {
        // Nothing is hosted, or the host is going away: either way nothing is left to stop.
      }
    }
    const ws = store.get().workspace;
    if (save && ws && ws.collab.mode !== 'off') {
      await this.deps.saveWorkspace({ ...ws, collab: { ...ws.collab, mode: 'off' } });
    }
    this.syncCollabView();
  }

  private adopt(session: RoomSession): void {
    this.session = session;
    this.shownError = null;
    this.unsubscribe = session.subscribe(() => {
      if (this.session === session) this.syncCollabView();
    });
  }

  /** Mirrors the current session into the store's `collab`; every call raises `version`. */
  syncCollabView(): void {
    const { store } = this.deps;
    const prev = store.get().collab;
    const session = this.session;
    if (!session) {
      store.set({ collab: { status: 'off', peers: [], identity: null, version: prev.version + 1 } });
      return;
    }
    session.prunePeers();
    // A refused or failed attempt closes right after its error: the chip keeps the error and its
    // detail ("bad room code") through the wait, until the next attempt reports itself.
    if (session.status.state === 'error') this.shownError = session.status;
    else if (session.status.state !== 'closed') this.shownError = null;
    const status = this.shownError ?? session.status;
    const { state } = status;
    const hosting = this.hosting;
    const detail = hosting && status.detail === hosting.localUrl ? hosting.url : status.detail;
    store.set({
      collab: {
        status: state,
        ...(detail !== undefined ? { detail } : {}),
        peers: [...session.peers.values()],
        identity: prev.identity,
        version: prev.version + 1,
      },
    });
  }

  /** The current session, else the offline room made on first use; none without a user. */
  private requireSession(): RoomSession | null {
    if (this.session) return this.session;
    const user = this.deps.store.get().user;
    if (!user) return null;
    const identity: CollabIdentity = {
      node: offlineNode(this.deps.windowId()),
      userId: user.id,
      userName: user.name,
      color: user.color,
    };
    const session = this.deps.kit.session(OFFLINE_ROOM, identity, this.deps.kv(), this.deps.clock, this.deps.newId);
    this.adopt(session);
    this.offlineLoaded = session.load().then(
      () => {
        if (this.session === session) this.syncCollabView();
      },
      () => undefined,
    );
    return session;
  }

  /**
   * The session to write to. A write into the offline room waits for its stored state: loading
   * replaces the state whole, so a note put before it arrives would be dropped again.
   */
  private async writable(): Promise<{ session: RoomSession; user: { id: string; name: string } } | null> {
    const user = this.deps.store.get().user;
    const session = this.requireSession();
    if (!session || !user) return null;
    const loading = this.offlineLoaded;
    if (loading) await loading;
    return this.session === session ? { session, user } : null;
  }

  private nowIso(): string {
    return new Date(this.deps.clock.now().getTime()).toISOString();
  }

  docs(coll: Collection): Row[] {
    return this.requireSession()?.list(coll) ?? [];
  }

  sharedModelEntries(): SharedModelEntry[] {
    return this.docs('models').map((row) => ({ key: row._key, id: sharedModelId(row), name: textOf(row['name']), by: row._by }));
  }

  /** Newest first. */
  sharedReportEntries(): SharedReportEntry[] {
    const entries = this.docs('reports').map(
      (row): SharedReportEntry => ({
        key: row._key,
        iso3: textOf(row['iso3']),
        title: textOf(row['title']),
        summary: textOf(row['summary']),
        level: isLevel(row['level']) ? row['level'] : 'normal',
        author: textOf(row['author']),
        authorName: textOf(row['authorName']),
        createdAt: textOf(row['createdAt']),
      }),
    );
    return entries.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
  }

  async addAnnotation(target: AnnotationTarget, text: string, tags: string[]): Promise<Annotation | null> {
    const w = await this.writable();
    if (!w) return null;
    const at = this.nowIso();
    const note: Annotation = {
      id: this.deps.newId(),
      target,
      text,
      tags,
      author: w.user.id,
      authorName: w.user.name,
      createdAt: at,
      updatedAt: at,
    };
    w.session.put('annotations', note.id, note);
    return note;
  }

  async addComment(
    target: AnnotationTarget,
    text: string,
    tags: string[],
    parentId: string | null = null,
  ): Promise<Comment | null> {
    const w = await this.writable();
    if (!w) return null;
    const comment: Comment = {
      id: this.deps.newId(),
      target,
      parentId,
      text,
      tags,
      author: w.user.id,
      authorName: w.user.name,
      createdAt: this.nowIso(),
    };
    w.session.put('comments', comment.id, comment);
    return comment;
  }

  async deleteDoc(coll: Collection, key: string): Promise<void> {
    const w = await this.writable();
    w?.session.put(coll, key, null);
  }

  async shareReport(iso3: Iso3): Promise<SharedReport | null> {
    const { intel, profiles, user } = this.deps.store.get();
    // The code may be a teammate's selection: only a country's own entries count.
    const score = byCode(intel?.scores, iso3);
    const profile = byCode(profiles, iso3);
    if (!score || !profile || !user) return null;
    const forecast = byCode(intel?.forecasts, iso3);
    const parts = forecast
      ? [forecast.status.reasons[0], forecast.drivers[0]?.note, forecast.drivers[1]?.note]
      : [];
    const report: SharedReport = {
      id: this.deps.newId(),
      iso3,
      title: `${profile.name}: ${score.band} (${Math.round(score.score)})`,
      summary: parts.filter((p): p is string => typeof p === 'string' && p !== '').join(' '),
      score: score.score,
      level: forecast?.status.level ?? 'normal',
      author: user.id,
      authorName: user.name,
      createdAt: this.nowIso(),
    };
    const w = await this.writable();
    if (!w) return null;
    w.session.put('reports', report.id, report);
    this.deps.store.toast('Report shared with the room', 'ok');
    return report;
  }

  async shareModel(model: RiskModel): Promise<void> {
    const w = await this.writable();
    if (!w) return;
    const shared: RiskModel = { ...model, author: w.user.name, updatedAt: this.nowIso() };
    w.session.put('models', model.id, shared);
    this.deps.store.toast(`Model "${model.name}" shared`, 'ok');
  }

  /** The models shared in the current session, under the ids the model choice lists them by. */
  sharedModels(): Array<RiskModel & Row> {
    const session = this.session;
    if (!session) return [];
    try {
      return session.list('models').map((row) => ({ ...row, id: sharedModelId(row) }) as RiskModel & Row);
    } catch {
      return [];
    }
  }

  async discoverLan(): Promise<LanPeer[]> {
    if (!this.deps.desktop) return [];
    return this.deps.kit.lanHost.discover(DISCOVER_TIMEOUT_MS);
  }

  setSelected(iso3: Iso3 | null): void {
    this.session?.setSelected(iso3);
  }
}
