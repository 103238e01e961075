// The operations desk: runs the live map feeds of its window. One instance per window. The ship
// feed is owned by the main window: only it starts, re-subscribes and stops the host's relay,
// since a second subscription from a pop-out would fight the main window's over the areas.

import type { SourceHealth } from '../domain/health';
import { flagFromMmsi, type MmsiFlag } from '../domain/mmsi';
import type { Settings } from '../domain/workspace';
import { TTL, type Cache } from '../services/cache';
import { systemClock, type AisBridge, type AisStatus, type Clock, type HttpPort, type SecretStore } from '../services/ports';
import { AIS_SERVICE } from '../services/secrets';
import {
  WATCH_AREAS,
  applyAis,
  pruneVessels,
  vesselProfile,
  type Box,
  type Vessel,
  type VesselProfile,
  type VesselTable,
} from '../services/sources/ais';
import { SOURCE_TERMS, commercialModeOn } from '../services/terms';
import type { AppState, AppStore } from './store';

export { flagFromMmsi, type MmsiFlag };

export interface OpsDeps {
  secrets(): SecretStore;
  cache(): Cache;
  /** The rate-limited HTTP layer. */
  http(): HttpPort;
  store: AppStore;
  settings(): Settings;
  popout: boolean;
  desktop: boolean;
  /** The host's AIS relay. */
  ais: AisBridge;
  /** The time ships are stamped and aged by; the system's unless a test gives another. */
  clock?: Clock;
}

/** Bounds of a map view: [south, west, north, east], in degrees. */
export type Bbox = [number, number, number, number];

export const AIS_SOURCE = 'aisstream';
export const AIS_KEY = 'aisstream.key';
export const SHIP_PUBLISH_MS = 1_500;
export const SHIP_VIEW_MS = 2_000;
/** From this zoom, and for views under VIEW_MAX_AREA square degrees, the view is subscribed too. */
export const VIEW_MIN_ZOOM = 5;
export const VIEW_MAX_AREA = 900;
const PROFILE_TTL_MS = TTL.days(30);

export const SHIP_TEXTS = {
  desktopOnly: `Live ships need the desktop app: ${AIS_SERVICE} does not allow browser connections.`,
  noKey: `Add a free ${AIS_SERVICE} API key in Settings → API keys.`,
  popoutSuffix: " (the main window's connection)",
};

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A change to a health record; an undefined field is removed from the record. */
export type HealthPatch = { [K in Exclude<keyof SourceHealth, 'id'>]?: SourceHealth[K] | undefined };

export class Ops {
  protected readonly deps: OpsDeps;
  private unsubscribe: (() => void) | null = null;
  private readonly ais: AisBridge;
  private readonly clock: Clock;

  // The ship feed's state, per window.
  private readonly vessels: VesselTable = new Map();
  private aisRunning = false;
  private aisStarting = false;
  private aisUnlisten: (() => void) | null = null;
  private shipPublish: ReturnType<typeof setTimeout> | null = null;
  private shipView: Box | null = null;
  private shipViewTimer: ReturnType<typeof setTimeout> | null = null;
  /** The store's secretsVersion at the last start attempt; -1 for none. */
  private aisTriedAt = -1;
  /** Samples under way: samples can overlap, and the relay runs until the last has ended. */
  private samples = 0;

  constructor(deps: OpsDeps) {
    this.deps = deps;
    this.ais = deps.ais;
    this.clock = deps.clock ?? systemClock;
  }

  /** Starts the window's feeds; later calls do nothing. */
  start(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.deps.store.subscribe((s) => this.syncShips(s));
    // A pop-out starts from the main window's state, which may already want ships; waiting for
    // the next change could mean waiting forever, since the ship fields are not mirrored.
    this.syncShips(this.deps.store.get());
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  /** Whether a source may run: the user's switch, then commercial mode against its terms. */
  enabled(id: string): boolean {
    const settings = this.deps.settings();
    if (settings.sources[id]?.enabled === false) return false;
    if (commercialModeOn(settings) && SOURCE_TERMS[id]?.commercialUse === false) return false;
    return true;
  }

  /** Merges patch into the source's health record and publishes the list; never throws. */
  health(id: string, patch: HealthPatch): void {
    try {
      const list = this.deps.store.get().health;
      const i = list.findIndex((h) => h.id === id);
      const merged: Record<string, unknown> = { ...(list[i] ?? { id, state: 'idle' }), ...patch, id };
      for (const k of Object.keys(merged)) if (merged[k] === undefined) delete merged[k];
      merged['state'] ??= 'idle';
      const next = [...list];
      if (i >= 0) next[i] = merged as unknown as SourceHealth;
      else next.push(merged as unknown as SourceHealth);
      this.deps.store.set({ health: next });
    } catch (e) {
      console.error(`health of ${id} not recorded`, e);
    }
  }

  flagFromMmsi(mmsi: string | number): MmsiFlag {
    return flagFromMmsi(mmsi);
  }

  // ---- the ship feed ----

  /** Called with the new state on every store change: starts, stops or only listens. */
  protected syncShips(s: AppState): void {
    const wanted = (s.mapLayers.layers['ships'] === true || this.samples > 0) && this.enabled(AIS_SOURCE);
    if (this.deps.popout) {
      if (wanted && !this.aisUnlisten && !this.aisStarting && this.deps.desktop) {
        this.listenShips().catch((e: unknown) => {
          // Set only when it changes: the store change itself would otherwise ask again at once.
          const detail = errorText(e);
          const now = this.deps.store.get().shipStatus;
          if (now.state !== 'error' || now.detail !== detail) this.setShipStatus({ state: 'error', detail, messages: 0 });
        });
      }
      return;
    }
    if (!wanted) {
      this.aisTriedAt = -1;
      if (this.aisRunning) void this.stopShips();
      return;
    }
    // A failed or key-less start is not retried on every store change, only for new secrets.
    if (this.aisRunning || this.aisStarting || this.aisTriedAt === s.secretsVersion) return;
    this.aisTriedAt = s.secretsVersion;
    void this.startShips();
  }

  /** The six watch areas in their order, then the view box when there is one. */
  protected shipBoxes(): Box[] {
    const boxes = WATCH_AREAS.map((a) => a.box);
    return this.shipView ? [...boxes, this.shipView] : boxes;
  }

  private setShipStatus(status: AppState['shipStatus']): void {
    this.deps.store.set({ shipStatus: status });
  }

  private async readKey(): Promise<string | null> {
    const key = await this.deps.secrets().get(AIS_KEY);
    return key ? key : null;
  }

  protected async startShips(): Promise<void> {
    if (!this.deps.desktop) {
      this.setShipStatus({ state: 'desktop-only', detail: SHIP_TEXTS.desktopOnly, messages: 0 });
      return;
    }
    this.aisStarting = true;
    try {
      const key = await this.readKey();
      if (key === null) {
        this.setShipStatus({ state: 'no-key', detail: SHIP_TEXTS.noKey, messages: 0 });
        return;
      }
      await this.listenShips();
      await this.ais.start(key, this.shipBoxes());
      this.aisRunning = true;
    } catch (e) {
      this.setShipStatus({ state: 'error', detail: errorText(e), messages: 0 });
    } finally {
      this.aisStarting = false;
    }
  }

  /** Listens once for the window's life; stopping the relay leaves the listeners in place. */
  protected async listenShips(): Promise<void> {
    if (this.aisUnlisten) return;
    const popout = this.deps.popout;
    if (popout) this.aisStarting = true;
    try {
      this.aisUnlisten = await this.ais.listen(
        (payload) => this.onShipBatch(payload),
        (status) => this.onShipStatus(status),
      );
    } finally {
      if (popout) this.aisStarting = false;
    }
  }

  private onShipBatch(payload: string): void {
    try {
      applyAis(this.vessels, JSON.parse(payload), this.clock.now().getTime());
    } catch {
      // A batch that does not parse or fold is dropped; the next one is folded as usual.
    }
    this.scheduleShipPublish();
  }

  private onShipStatus(status: AisStatus): void {
    // The main window's ship line follows only the relay it runs. While ships are off it shows
    // them off whatever still arrives; while they are on, a "closed" is a stopped relay's last
    // word, since only this window stops the relay.
    if (!this.deps.popout && (!(this.aisRunning || this.aisStarting) || status.state === 'closed')) return;
    const suffix = this.deps.popout && status.state === 'open' ? SHIP_TEXTS.popoutSuffix : '';
    this.setShipStatus({ state: status.state, detail: status.detail + suffix, messages: status.messages });
    if (status.state === 'open') {
      this.health(AIS_SOURCE, {
        state: 'ok',
        lastOk: this.clock.now().toISOString(),
        lastError: undefined,
        detail: `${this.vessels.size} vessels, ${status.messages.toLocaleString()} messages`,
      });
    } else if (status.state === 'error') {
      this.health(AIS_SOURCE, { state: 'error', lastError: status.detail });
    } else {
      this.health(AIS_SOURCE, {});
    }
  }

  protected async stopShips(): Promise<void> {
    this.aisRunning = false;
    // A re-subscription still waiting would start a new relay after the stop.
    if (this.shipViewTimer !== null) clearTimeout(this.shipViewTimer);
    this.shipViewTimer = null;
    try {
      await this.ais.stop();
    } catch {
      // The relay may already be gone; "off" is what the user asked for either way.
    }
    this.setShipStatus({ state: 'off', detail: '', messages: this.deps.store.get().shipStatus.messages });
  }

  /** Reconnects now. A pop-out's call is carried out by the main window. */
  async retryShips(): Promise<void> {
    await this.stopShips();
    this.aisTriedAt = -1;
    this.syncShips(this.deps.store.get());
  }

  /** At most one publish per SHIP_PUBLISH_MS, however many batches arrive. */
  protected scheduleShipPublish(): void {
    if (this.shipPublish !== null) return;
    this.shipPublish = setTimeout(() => {
      this.shipPublish = null;
      pruneVessels(this.vessels, this.clock.now().getTime());
      // A new array each time, so readers see the change; the records are the table's own.
      this.deps.store.set({ ships: [...this.vessels.values()] });
    }, SHIP_PUBLISH_MS);
  }

  /** The map's bounds after a move ([south, west, north, east], west and east within ±180). */
  shipViewChanged(b: Bbox, zoom: number): void {
    const [south, west, north, east] = b;
    const area = (north - south) * (east - west);
    const box: Box | null =
      zoom >= VIEW_MIN_ZOOM && area < VIEW_MAX_AREA
        ? [
            [south, west],
            [north, east],
          ]
        : null;
    if (JSON.stringify(box) === JSON.stringify(this.shipView)) return;
    this.shipView = box;
    if (!this.aisRunning) return;
    // A pan is many moves; the relay hears only the last one.
    if (this.shipViewTimer !== null) clearTimeout(this.shipViewTimer);
    this.shipViewTimer = setTimeout(() => {
      this.shipViewTimer = null;
      void this.resubscribe();
    }, SHIP_VIEW_MS);
  }

  private async resubscribe(): Promise<void> {
    try {
      const key = await this.readKey();
      // The feed may have stopped while the key was read.
      if (key !== null && this.aisRunning) await this.ais.start(key, this.shipBoxes());
    } catch {
      // The running relay keeps its old boxes.
    }
  }

  /** Looks the ship up in the registry once per window, through the cache. */
  async loadVesselProfile(v: Vessel): Promise<void> {
    const { store } = this.deps;
    if (Object.hasOwn(store.get().shipProfiles, v.mmsi)) return;
    const put = (entry: VesselProfile | null | 'loading') =>
      store.set({ shipProfiles: { ...store.get().shipProfiles, [v.mmsi]: entry } });
    put('loading');
    try {
      const http = this.deps.http();
      const got = await this.deps
        .cache()
        .getOrFetch(`vessel:${v.imo ?? ''}:${v.mmsi}`, PROFILE_TTL_MS, async () => ({
          value: await vesselProfile(http, v),
          source: 'wikidata',
        }));
      put(got.value);
    } catch {
      put(null);
    }
  }

  /** Every vessel held, pruned: all the watch areas, not only the view. */
  allVessels(): Vessel[] {
    pruneVessels(this.vessels, this.clock.now().getTime());
    return [...this.vessels.values()];
  }

  /** Runs the relay for ms milliseconds even with the ship layer off, then returns what was seen. */
  async sampleShips(ms: number): Promise<Vessel[]> {
    let key: string | null = null;
    if (this.deps.desktop && !this.aisRunning && this.enabled(AIS_SOURCE)) {
      try {
        key = await this.readKey();
      } catch {
        key = null;
      }
    }
    if (key === null) return this.allVessels();
    this.samples++;
    this.aisTriedAt = -1;
    this.syncShips(this.deps.store.get());
    await new Promise((resolve) => setTimeout(resolve, ms));
    const seen = this.allVessels();
    this.samples--;
    this.syncShips(this.deps.store.get());
    return seen;
  }

  vessel(mmsi: string): Vessel | undefined {
    return this.vessels.get(mmsi);
  }
}
