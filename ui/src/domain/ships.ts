/** One ship's state, as its AIS messages report it; keyed by the 9-digit MMSI. */
export interface Vessel {
  mmsi: string;
  name: string | null;
  /** NaN until the first position. */
  lat: number;
  lon: number;
  sog: number | null;
  cog: number | null;
  heading: number | null;
  navStatus: number | null;
  imo: string | null;
  callsign: string | null;
  shipType: number | null;
  destination: string | null;
  eta: string | null;
  lengthM: number | null;
  beamM: number | null;
  draughtM: number | null;
  classB: boolean;
  /** Milliseconds since 1970 UTC; 0 before the first position. */
  lastPos: number;
  lastStatic: number | null;
}

/** A notable ship's registry record. */
export interface VesselProfile {
  wikidata: string | null;
  label: string | null;
  homePort: string | null;
  operator: string | null;
  owner: string | null;
  registry: string | null;
  kind: string | null;
  vesselClass: string | null;
  inService: string | null;
  wikipedia: string | null;
}

export type ShipState = 'off' | 'no-key' | 'desktop-only' | 'connecting' | 'open' | 'error' | 'closed';

export interface ShipStatus {
  state: ShipState;
  detail: string;
  messages: number;
}
