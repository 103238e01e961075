// The controller: a window's application at run time. It builds the services in order, owns
// users, workspaces and settings, and composes the desks. Everything outside the page comes in
// through the ports the composition root gives it, so tests build it with doubles.

import type { Collection, Row } from '../domain/collab/crdt';
import type { Iso3 } from '../domain/country';
import { BALANCED_MODEL, PRESET_MODELS } from '../domain/risk/models';
import type { RiskModel } from '../domain/risk/types';
import {
  DEFAULT_SETTINGS,
  type Settings,
  type UserProfile,
  type Workspace,
  type CollabMode,
  type WorkspaceCollab,
} from '../domain/workspace';
import { Cache } from '../services/cache';
import {
  systemClock,
  type AisBridge,
  type Clock,
  type HttpPort,
  type KvStore,
  type SecretStore,
} from '../services/ports';
import { RateLimitedHttp } from '../services/rateLimit';
import {
  CollabRoom,
  SharedDocs,
  type AnnotationTarget,
  type CollabKit,
  type LanPeer,
  type SharedModelEntry,
  type SharedReportEntry,
} from './collab';
import { Ops } from './ops';
import type { AppStore } from './store';
import { WindowBus, type BusTransport } from './windowBus';

export const RUN_DEBOUNCE_MS = 250;

export const DEFAULT_COLLAB: WorkspaceCollab = { mode: 'off', room: 'team', code: '', joinUrl: '' };

const FIRST_USER_NAME = 'Analyst';
const FIRST_USER_COLOR = '#4fc3ff';

export interface ControllerDeps {
  store: AppStore;
  /** True in the desktop program. */
  desktop: boolean;
  popout: boolean;
  /** This window's label ("main" or "popout-..."). */
  label: string;
  /**
   * This window's own part of its replica ids, the same across the window's reloads: the label
   * where it names one window (the desktop program), else the tab's own id. Defaults to the label.
   */
  windowId?: () => Promise<string>;
  makeSecrets(): SecretStore;
  openKv(): Promise<KvStore>;
  /** The plain HTTP port; the controller wraps it in the rate-limited layer. */
  http: HttpPort;
  clock?: Clock;
  newId?: () => string;
  /** Carries the window bus; none where no other windows can exist (the browser build). */
  busTransport?: BusTransport | null;
  focusMain?: () => Promise<void>;
  /** Runs one scoring with the chosen model (the intelligence worker's job). */
  runScoring?: (model: RiskModel) => void;
  /** What rooms are built from: the session, the transports and the host bridge. */
  collabKit: CollabKit;
  /** The host's AIS relay, which the ship feed runs on. */
  ais: AisBridge;
}

function randomId(): string {
  return crypto.randomUUID();
}

export class Controller {
  readonly store: AppStore;
  readonly clock: Clock;
  /** A new random UUID text: op ids, record ids, the install's node id. */
  readonly newId: () => string;
  readonly bus: WindowBus | null;

  secrets: SecretStore | null = null;
  kv: KvStore | null = null;
  cache: Cache | null = null;
  http: RateLimitedHttp | null = null;
  ops: Ops | null = null;
  /** The collaboration section: room settings, the current session and its mirror in the store. */
  readonly collab: CollabRoom;
  /** The shared collections, read and written through the collaboration section's session. */
  readonly shared: SharedDocs;

  private readonly deps: ControllerDeps;
  private starting: Promise<void> | null = null;
  private windowId: string | null = null;
  private runTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(deps: ControllerDeps) {
    this.deps = deps;
    this.store = deps.store;
    this.clock = deps.clock ?? systemClock;
    this.newId = deps.newId ?? randomId;
    this.collab = new CollabRoom({
      store: deps.store,
      desktop: deps.desktop,
      popout: deps.popout,
      clock: this.clock,
      newId: this.newId,
      kit: deps.collabKit,
      windowId: () => this.requireWindowId(),
      kv: () => this.requireKv(),
      secrets: () => this.requireSecrets(),
      supabaseUrl: () => this.settings.supabaseUrl,
      saveWorkspace: (ws) => this.saveWorkspace(ws),
    });
    this.shared = new SharedDocs({ room: this.collab, store: deps.store, clock: this.clock, newId: this.newId });
    this.bus = deps.busTransport
      ? new WindowBus({
          label: deps.label,
          popout: deps.popout,
          store: deps.store,
          transport: deps.busTransport,
          ...(deps.focusMain ? { focusMain: deps.focusMain } : {}),
        })
      : null;
    // A pop-out's workspace and secret writes are the main window's to make: its store is the
    // one that is mirrored, and its feeds are the ones waiting for a new key.
    this.bus?.forwardToMain(this, 'controller', ['saveWorkspace', 'setSecret', 'deleteSecret']);
  }

  /** Runs once per window; later calls return the same promise. */
  start(): Promise<void> {
    this.starting ??= this.boot();
    return this.starting;
  }

  private async boot(): Promise<void> {
    const { store, deps } = this;
    store.set({ desktop: deps.desktop });
    this.secrets = deps.makeSecrets();
    this.windowId = deps.windowId ? await deps.windowId() : deps.label;
    this.kv = await deps.openKv();
    this.http = new RateLimitedHttp(deps.http, { clock: this.clock });
    this.cache = new Cache(this.kv, this.clock);
    if (!deps.popout) await this.loadUsers();

    const secrets = this.secrets;
    const cache = this.cache;
    const http = this.http;
    this.ops = new Ops({
      secrets: () => secrets,
      cache: () => cache,
      http: () => http,
      store,
      settings: () => this.settings,
      popout: deps.popout,
      desktop: deps.desktop,
      ais: deps.ais,
      clock: this.clock,
    });
    this.bus?.forwardToMain(this.ops, 'ops', ['retryShips']);

    if (this.bus) {
      await this.bus.start();
      // A pop-out shows the main window's data, so its feeds wait for the first state.
      await this.bus.ready;
    }
    this.ops.start();
    if (!deps.popout) await this.restartRoom();
  }

  /** Starts the workspace's room again, quietly, when it was left running. */
  private async restartRoom(): Promise<void> {
    const room = this.store.get().workspace?.collab;
    if (room && room.mode !== 'off') await this.startCollab(room.mode, room.room, room.code, room.joinUrl, true);
  }

  /** Leaves the room (recording it as left), loads the other user, and starts their room. */
  async switchUser(userId: string): Promise<void> {
    await this.stopCollab(true);
    await this.requireKv().set('user:active', userId);
    await this.loadUsers();
    await this.restartRoom();
  }

  private requireKv(): KvStore {
    if (!this.kv) throw new Error('the controller has not started');
    return this.kv;
  }

  private requireWindowId(): string {
    if (this.windowId === null) throw new Error('the controller has not started');
    return this.windowId;
  }

  private requireSecrets(): SecretStore {
    if (!this.secrets) throw new Error('the controller has not started');
    return this.secrets;
  }

  private async loadUsers(): Promise<void> {
    const kv = this.requireKv();
    let users = (await kv.get<UserProfile[]>('users')) ?? [];
    if (users.length === 0) {
      users = [{ id: this.newId(), name: FIRST_USER_NAME, color: FIRST_USER_COLOR }];
      await kv.set('users', users);
    }
    const activeId = await kv.get<string>('user:active');
    const user = users.find((u) => u.id === activeId) ?? (users[0] as UserProfile);
    if (user.id !== activeId) await kv.set('user:active', user.id);
    const stored = await kv.get<Partial<Workspace>>(`workspace:${user.id}`);
    const workspace = stored ? this.normaliseWorkspace(user.id, stored) : this.newWorkspace(user.id);
    this.store.set({ users, user, workspace });
  }

  /** Fills in what an older stored workspace lacks, so new settings get their defaults. */
  private normaliseWorkspace(userId: string, stored: Partial<Workspace>): Workspace {
    return {
      userId,
      settings: { ...DEFAULT_SETTINGS, ...stored.settings },
      models: stored.models ?? [],
      collab: { ...DEFAULT_COLLAB, ...stored.collab },
    };
  }

  newWorkspace(userId: string): Workspace {
    return {
      userId,
      settings: { ...DEFAULT_SETTINGS, sources: {} },
      models: [],
      collab: { ...DEFAULT_COLLAB },
    };
  }

  /** The workspace's settings, or the defaults without a workspace. */
  get settings(): Settings {
    return this.store.get().workspace?.settings ?? DEFAULT_SETTINGS;
  }

  /** Puts the workspace into the store and completes once it is written. */
  async saveWorkspace(workspace: Workspace): Promise<void> {
    this.store.set({ workspace });
    await this.requireKv().set(`workspace:${workspace.userId}`, workspace);
  }

  /** Merges the patch into the settings and saves; with recompute, a scoring run follows shortly. */
  async updateSettings(patch: Partial<Settings>, recompute = true): Promise<void> {
    const ws = this.store.get().workspace;
    if (!ws) return;
    const next: Workspace = { ...ws, settings: { ...ws.settings, ...patch } };
    if (recompute) this.scheduleRun();
    await this.saveWorkspace(next);
  }

  /** Schedules one scoring run; a newer schedule replaces an older one. */
  scheduleRun(): void {
    if (this.runTimer !== null) clearTimeout(this.runTimer);
    this.runTimer = setTimeout(() => {
      this.runTimer = null;
      this.run();
    }, RUN_DEBOUNCE_MS);
  }

  run(): void {
    this.deps.runScoring?.(this.modelFor());
  }

  select(iso3: Iso3 | null): void {
    this.store.set({ selected: iso3 });
    this.collab.setSelected(iso3);
  }

  startCollab(mode: CollabMode, room: string, code: string, joinUrl: string, silent = false): Promise<void> {
    return this.collab.startCollab(mode, room, code, joinUrl, silent);
  }
  stopCollab(save = true): Promise<void> {
    return this.collab.stopCollab(save);
  }
  syncCollabView(): void {
    this.collab.syncCollabView();
  }
  discoverLan(): Promise<LanPeer[]> {
    return this.collab.discoverLan();
  }
  docs(coll: Collection): Row[] {
    return this.shared.docs(coll);
  }
  sharedModelEntries(): SharedModelEntry[] {
    return this.shared.sharedModelEntries();
  }
  sharedReportEntries(): SharedReportEntry[] {
    return this.shared.sharedReportEntries();
  }
  addAnnotation(target: AnnotationTarget, text: string, tags: string[]) {
    return this.shared.addAnnotation(target, text, tags);
  }
  addComment(target: AnnotationTarget, text: string, tags: string[], parentId: string | null = null) {
    return this.shared.addComment(target, text, tags, parentId);
  }
  deleteDoc(coll: Collection, key: string): Promise<void> {
    return this.shared.deleteDoc(coll, key);
  }
  shareReport(iso3: Iso3) {
    return this.shared.shareReport(iso3);
  }
  shareModel(model: RiskModel): Promise<void> {
    return this.shared.shareModel(model);
  }
  sharedModels(): RiskModel[] {
    return this.shared.sharedModels();
  }
  /** A strong passphrase for a new room, made as a room started without one gets it. */
  newPassphrase(): string {
    return this.deps.collabKit.newPassphrase();
  }

  /** The model of the next scoring run: presets, then the user's own, then shared ones. */
  modelFor(): RiskModel {
    const id = this.settings.modelId;
    const ws = this.store.get().workspace;
    for (const list of [PRESET_MODELS, ws?.models ?? [], this.sharedModels()]) {
      const found = list.find((m) => m.id === id);
      if (found) return found;
    }
    return BALANCED_MODEL;
  }

  /** Stores the trimmed value; an empty one deletes the secret. */
  async setSecret(name: string, value: string): Promise<void> {
    const v = value.trim();
    if (v === '') await this.requireSecrets().delete(name);
    else await this.requireSecrets().set(name, v);
    this.bumpSecrets();
  }

  /** Those of the names under which a secret is stored; none before the controller has started. */
  async storedSecrets(names: string[]): Promise<string[]> {
    return this.secrets ? this.secrets.status(names) : [];
  }

  async deleteSecret(name: string): Promise<void> {
    await this.requireSecrets().delete(name);
    this.bumpSecrets();
  }

  private bumpSecrets(): void {
    this.store.set({ secretsVersion: this.store.get().secretsVersion + 1 });
  }
}
