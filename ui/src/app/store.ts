// The one application store: a framework-free core (zustand vanilla) with a React binding.
// The controller and its desks write the data fields; views read through selectors and write
// only view fields (panels, layer switches).

import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { CountryProfile, Iso3 } from '../domain/country';
import type { SourceHealth } from '../domain/health';
import type { IntelResult } from '../domain/risk/types';
import type { ShipStatus, Vessel, VesselProfile } from '../services/sources/ais';
import type { UserProfile, Workspace } from '../domain/workspace';
import type { CollabView } from '../services/collabTypes';

export type PanelId = 'none' | 'collab';

export type ToastKind = 'info' | 'error' | 'ok';

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

/** Switches of the map's layers, by layer id ("ships" is the AIS ship layer). */
export interface MapLayersState {
  layers: Record<string, boolean>;
}

export const DEFAULT_MAP_LAYERS: MapLayersState = { layers: { ships: false } };

export interface GlobeLayerSpec {
  id: string;
  label: string;
  hint: string;
  default: boolean;
}

/** The globe's layers; the store's `layers` holds their switches. */
export const GLOBE_LAYERS: readonly GlobeLayerSpec[] = [
  { id: 'peers', label: 'Collaborators', hint: 'Where teammates are looking', default: true },
];

export interface AppState {
  /** True in the desktop program, false in the browser build. */
  desktop: boolean;
  users: UserProfile[];
  user: UserProfile | null;
  workspace: Workspace | null;
  selected: Iso3 | null;
  profiles: Record<Iso3, CountryProfile>;
  intel: IntelResult | null;
  health: SourceHealth[];
  ships: Vessel[];
  shipStatus: ShipStatus;
  shipProfiles: Record<string, VesselProfile | null | 'loading'>;
  /** Raised whenever a secret is saved or deleted, so feeds waiting for a key try again. */
  secretsVersion: number;
  mapLayers: MapLayersState;
  layers: Record<string, boolean>;
  collab: CollabView;
  panel: PanelId;
  toast: Toast | null;
}

export function initialState(desktop = false): AppState {
  return {
    desktop,
    users: [],
    user: null,
    workspace: null,
    selected: null,
    profiles: {},
    intel: null,
    health: [],
    ships: [],
    shipStatus: { state: 'off', detail: '', messages: 0 },
    shipProfiles: {},
    secretsVersion: 0,
    mapLayers: { layers: { ...DEFAULT_MAP_LAYERS.layers } },
    layers: Object.fromEntries(GLOBE_LAYERS.map((l) => [l.id, l.default])),
    collab: { status: 'off', peers: [], identity: null, version: 0 },
    panel: 'none',
    toast: null,
  };
}

export const TOAST_MS = 3_500;
export const ERROR_TOAST_MS = 7_000;

export interface AppStore {
  get(): AppState;
  /** Merges the patch and notifies subscribers before returning. */
  set(patch: Partial<AppState>): void;
  subscribe(listener: (state: AppState, previous: AppState) => void): () => void;
  /** Shows text in the one toast slot; a later toast replaces it. */
  toast(text: string, kind?: ToastKind): void;
  readonly api: StoreApi<AppState>;
}

export function createAppStore(initial: AppState = initialState()): AppStore {
  const api = createStore<AppState>()(() => initial);
  let toastSeq = 0;
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  return {
    api,
    get: () => api.getState(),
    set: (patch) => api.setState(patch),
    subscribe: (listener) => api.subscribe(listener),
    toast(text, kind = 'info') {
      if (toastTimer !== null) clearTimeout(toastTimer);
      const id = ++toastSeq;
      api.setState({ toast: { id, text, kind } });
      toastTimer = setTimeout(
        () => {
          toastTimer = null;
          if (api.getState().toast?.id === id) api.setState({ toast: null });
        },
        kind === 'error' ? ERROR_TOAST_MS : TOAST_MS,
      );
    },
  };
}

/** The window's store. */
export const appStore: AppStore = createAppStore();

type UseApp = {
  <T>(selector: (s: AppState) => T): T;
  get: AppStore['get'];
  set: AppStore['set'];
  toast: AppStore['toast'];
  subscribe: AppStore['subscribe'];
};

/** The React binding: `useApp(s => s.field)` in views, `useApp.get()` / `useApp.set()` elsewhere. */
export const useApp: UseApp = Object.assign(<T,>(selector: (s: AppState) => T): T => useStore(appStore.api, selector), {
  get: appStore.get,
  set: appStore.set,
  toast: appStore.toast,
  subscribe: appStore.subscribe,
});

export const get = appStore.get;
export const set = appStore.set;
export const toast = appStore.toast;
