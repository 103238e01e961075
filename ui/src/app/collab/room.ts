// A room's lifecycle: a workspace's room settings become a running room (keys, identity, session,
// sealed transport) and are taken down again. Rooms run in the main window only; without a room
// the collections live in the offline room "private", which is never connected.

import type { Iso3 } from '../../domain/country';
import type { CollabMode, Workspace, WorkspaceCollab } from '../../domain/workspace';
import type { CollabIdentity } from '../../services/collabTypes';
import type { Clock, CollabTransport, KvStore, LanPeer, SecretStore } from '../../services/ports';
import type { RoomKeys } from '../../services/roomCrypto';
import type { AppStore } from '../store';
import type { CollabKit, RoomSession } from './kit';
import { installNode, memberNode, OFFLINE_ROOM, offlineNode } from './members';
import { CollabMirror } from './mirror';
import type { DocumentRoom } from './shared';

export const DISCOVER_TIMEOUT_MS = 3_000;

export const NEEDS_DESKTOP = 'Hosting a LAN room needs the desktop app.';
export const NEEDS_JOIN_URL = 'Pick a room or enter its address (ws://host:port).';
export const NEEDS_SUPABASE = 'Set the Supabase URL and anon key first.';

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

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export class CollabRoom implements DocumentRoom {
  /** The current session: a started room's, the offline room's, or none. */
  session: RoomSession | null = null;

  private readonly deps: CollabRoomDeps;
  private readonly mirror: CollabMirror;
  private unsubscribe: (() => void) | null = null;
  /** Settles once the offline room has read its stored state; writes wait for it. */
  private offlineLoaded: Promise<void> | null = null;
  /**
   * Raised by every start and stop. A start that finds it changed after one of its waits was
   * overtaken, and goes no further, so only the newest start leaves a session behind.
   */
  private generation = 0;

  constructor(deps: CollabRoomDeps) {
    this.deps = deps;
    this.mirror = new CollabMirror(deps.store);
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
    const node = await installNode(kv, this.deps.newId);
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
        this.mirror.hostingAt(info.localUrl, info.url);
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
    this.mirror.stopHosting();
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
    this.mirror.newSession();
    this.unsubscribe = session.subscribe(() => {
      if (this.session === session) this.syncCollabView();
    });
  }

  /** Mirrors the current session into the store's `collab`; every call raises `version`. */
  syncCollabView(): void {
    this.mirror.show(this.session);
  }

  readable(): RoomSession | null {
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
   * A write into the offline room waits for its stored state: loading replaces the state whole,
   * so a note put before it arrives would be dropped again.
   */
  async writable(): Promise<{ session: RoomSession; user: { id: string; name: string } } | null> {
    const user = this.deps.store.get().user;
    const session = this.readable();
    if (!session || !user) return null;
    const loading = this.offlineLoaded;
    if (loading) await loading;
    return this.session === session ? { session, user } : null;
  }

  async discoverLan(): Promise<LanPeer[]> {
    if (!this.deps.desktop) return [];
    return this.deps.kit.lanHost.discover(DISCOVER_TIMEOUT_MS);
  }

  setSelected(iso3: Iso3 | null): void {
    this.session?.setSelected(iso3);
  }
}
