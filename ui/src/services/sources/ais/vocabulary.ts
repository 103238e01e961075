// What every view of ships shares: ship-type groups and labels, navigation statuses, the
// always-watched sea areas and the Strait of Hormuz gate, and pages for cross-checking a ship.

import type { Box } from '../../../domain/ships';
import { qs } from '../../http';

export type { Box };

export type ShipGroup =
  | 'tanker'
  | 'cargo'
  | 'passenger'
  | 'fishing'
  | 'military'
  | 'law'
  | 'service'
  | 'pleasure'
  | 'highspeed'
  | 'other'
  | 'unknown';

export const SHIP_GROUP: Readonly<Record<ShipGroup, { label: string; color: string }>> = {
  tanker: { label: 'Tanker', color: '#ff5c3b' },
  cargo: { label: 'Cargo', color: '#39ff88' },
  passenger: { label: 'Passenger', color: '#4fc3ff' },
  fishing: { label: 'Fishing', color: '#ffd23f' },
  military: { label: 'Military', color: '#ff4fd8' },
  law: { label: 'Law enforcement / SAR', color: '#c08bff' },
  service: { label: 'Tug, pilot, dredger, tender', color: '#2ee6d6' },
  pleasure: { label: 'Sailing / pleasure', color: '#b0a0ff' },
  highspeed: { label: 'High-speed craft', color: '#7fd6ff' },
  other: { label: 'Other', color: '#c9d4c9' },
  unknown: { label: 'Type not reported', color: '#8a948d' },
};

export interface ShipKind {
  group: ShipGroup;
  label: string;
}

const FIXED_TYPES: Readonly<Record<number, ShipKind>> = {
  30: { group: 'fishing', label: 'Fishing vessel' },
  31: { group: 'service', label: 'Towing' },
  32: { group: 'service', label: 'Towing (large tow)' },
  33: { group: 'service', label: 'Dredging or underwater operations' },
  34: { group: 'service', label: 'Diving operations' },
  35: { group: 'military', label: 'Military operations' },
  36: { group: 'pleasure', label: 'Sailing vessel' },
  37: { group: 'pleasure', label: 'Pleasure craft' },
  50: { group: 'service', label: 'Pilot vessel' },
  51: { group: 'law', label: 'Search and rescue vessel' },
  52: { group: 'service', label: 'Tug' },
  53: { group: 'service', label: 'Port tender' },
  54: { group: 'service', label: 'Anti-pollution equipment' },
  55: { group: 'law', label: 'Law enforcement vessel' },
  58: { group: 'service', label: 'Medical transport' },
  59: { group: 'other', label: 'Non-combatant ship (RR Resolution No. 18)' },
};

// The first digit names the kind; the last one, for these, the hazard category of the cargo.
const DECADES: Readonly<Record<number, ShipKind>> = {
  4: { group: 'highspeed', label: 'High-speed craft' },
  6: { group: 'passenger', label: 'Passenger ship' },
  7: { group: 'cargo', label: 'Cargo ship' },
  8: { group: 'tanker', label: 'Tanker' },
};

const HAZARD: Readonly<Record<number, string>> = {
  1: ' (hazardous cargo, category A)',
  2: ' (hazardous cargo, category B)',
  3: ' (hazardous cargo, category C)',
  4: ' (hazardous cargo, category D)',
};

/** What an AIS ship-and-cargo type code means. */
export function shipType(code: number | null): ShipKind {
  if (code === null || code === 0) return { group: 'unknown', label: 'Type not reported' };
  if (code >= 20 && code <= 29) return { group: 'highspeed', label: 'Wing-in-ground craft' };
  const fixed = FIXED_TYPES[code];
  if (fixed) return { ...fixed };
  const decade = Number.isInteger(code) && code >= 40 && code <= 89 ? DECADES[Math.floor(code / 10)] : undefined;
  if (decade) return { group: decade.group, label: decade.label + (HAZARD[code % 10] ?? '') };
  if (code >= 90 && code <= 99) return { group: 'other', label: 'Other type' };
  return { group: 'other', label: `AIS type ${code}` };
}

export const NAV_STATUS: Readonly<Record<number, string>> = {
  0: 'Under way using engine',
  1: 'At anchor',
  2: 'Not under command',
  3: 'Restricted manoeuvrability',
  4: 'Constrained by draught',
  5: 'Moored',
  6: 'Aground',
  7: 'Engaged in fishing',
  8: 'Under way sailing',
  11: 'Towing astern',
  12: 'Pushing ahead / towing alongside',
  14: 'AIS-SART (search and rescue transmitter) active',
  15: 'Not defined',
};

export interface WatchArea {
  id: string;
  name: string;
  box: Box;
  view: { lat: number; lon: number; zoom: number };
}

export const WATCH_AREAS: readonly WatchArea[] = [
  {
    id: 'hormuz',
    name: 'Strait of Hormuz, Persian Gulf and Gulf of Oman',
    box: [
      [22.0, 47.5],
      [30.6, 60.5],
    ],
    view: { lat: 26.35, lon: 56.4, zoom: 9 },
  },
  {
    id: 'bab',
    name: 'Bab el-Mandeb and southern Red Sea',
    box: [
      [11.0, 41.0],
      [16.5, 45.5],
    ],
    view: { lat: 12.6, lon: 43.4, zoom: 9 },
  },
  {
    id: 'suez',
    name: 'Suez Canal and Gulf of Suez',
    box: [
      [27.5, 32.0],
      [31.6, 34.0],
    ],
    view: { lat: 30.6, lon: 32.35, zoom: 9 },
  },
  {
    id: 'bosporus',
    name: 'Bosporus and Dardanelles',
    box: [
      [39.9, 25.9],
      [41.4, 29.4],
    ],
    view: { lat: 41.1, lon: 29.05, zoom: 11 },
  },
  {
    id: 'taiwan',
    name: 'Taiwan Strait',
    box: [
      [22.0, 117.5],
      [26.5, 122.0],
    ],
    view: { lat: 24.3, lon: 119.8, zoom: 8 },
  },
  {
    id: 'malacca',
    name: 'Singapore and Malacca Straits',
    box: [
      [0.8, 98.5],
      [6.5, 104.6],
    ],
    view: { lat: 1.25, lon: 103.8, zoom: 10 },
  },
];

/** The narrow part of the strait, where transits are counted. */
export const HORMUZ_GATE: Box = [
  [25.9, 55.9],
  [27.0, 57.0],
];

/** A rough transit direction from the course alone: westward into the Gulf, eastward out. */
export function hormuzDirection(cog: number | null): 'inbound' | 'outbound' | null {
  if (cog === null) return null;
  if (cog >= 225 && cog <= 345) return 'inbound';
  if (cog >= 45 && cog <= 165) return 'outbound';
  return null;
}

export interface VesselLink {
  label: string;
  url: string;
}

/** Public pages where a user can check a ship; nothing is fetched. */
export function vesselLinks(v: { mmsi: string; imo: string | null; name: string | null }): VesselLink[] {
  const links: VesselLink[] = [
    { label: 'MarineTraffic', url: `https://www.marinetraffic.com/en/ais/details/ships/mmsi:${v.mmsi}` },
    {
      label: 'VesselFinder',
      url: v.imo
        ? `https://www.vesselfinder.com/vessels/details/${v.imo}`
        : `https://www.vesselfinder.com/vessels?${qs({ name: v.mmsi })}`,
    },
    { label: 'MyShipTracking', url: `https://www.myshiptracking.com/vessels/mmsi-${v.mmsi}` },
  ];
  if (v.imo) {
    links.push({ label: 'Sanctions check (OpenSanctions)', url: `https://www.opensanctions.org/search/?${qs({ q: v.imo })}` });
  }
  return links;
}
