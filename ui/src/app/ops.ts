// The operations desk: runs the live map feeds of its window. One instance per window; the
// feeds themselves join it piece by piece (the ship feed fills `syncShips`).

import type { SourceHealth } from '../domain/health';
import { flagFromMmsi, type MmsiFlag } from '../domain/mmsi';
import type { Settings } from '../domain/workspace';
import type { Cache } from '../services/cache';
import type { HttpPort, SecretStore } from '../services/ports';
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
}

/** A change to a health record; an undefined field is removed from the record. */
export type HealthPatch = { [K in Exclude<keyof SourceHealth, 'id'>]?: SourceHealth[K] | undefined };

export class Ops {
  protected readonly deps: OpsDeps;
  private unsubscribe: (() => void) | null = null;

  constructor(deps: OpsDeps) {
    this.deps = deps;
  }

  /** Starts the window's feeds; later calls do nothing. */
  start(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.deps.store.subscribe((s) => this.syncShips(s));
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

  /** Called with the new state on every store change; the ship feed decides here. */
  protected syncShips(_state: AppState): void {}
}
