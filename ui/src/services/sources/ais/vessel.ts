// The vessel table: one record per ship heard, folded from the service's messages. AIS data is
// self-reported, so the only values distrusted are the ones AIS itself marks as "not available".

import type { ShipState } from '../../../domain/ships';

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
  /** "MM-DD hh:mm UTC". */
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

export type { ShipState };

export interface ShipStatus {
  state: ShipState;
  detail: string;
  messages: number;
}

/** Padded MMSI to its vessel; insertion order is the order ships were first heard. */
export type VesselTable = Map<string, Vessel>;

export const VESSEL_MAX_AGE_MS = 45 * 60_000;

export function newVessel(mmsi: string): Vessel {
  return {
    mmsi,
    name: null,
    lat: NaN,
    lon: NaN,
    sog: null,
    cog: null,
    heading: null,
    navStatus: null,
    imo: null,
    callsign: null,
    shipType: null,
    destination: null,
    eta: null,
    lengthM: null,
    beamM: null,
    draughtM: null,
    classB: false,
    lastPos: 0,
    lastStatic: null,
  };
}

/** AIS pads text fields with "@" at the end; only that trailing run is padding. */
export function cleanText(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  let end = v.length;
  while (end > 0 && v.charCodeAt(end - 1) === 0x40) end--;
  const s = v.slice(0, end).trim();
  return s === '' ? null : s;
}

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function below(v: unknown, limit: number): number | null {
  const n = num(v);
  return n !== null && n < limit ? n : null;
}

function paddedMmsi(v: unknown): string | null {
  let text: string;
  if (typeof v === 'number') {
    if (!Number.isSafeInteger(v) || v <= 0) return null;
    text = String(v);
  } else if (typeof v === 'string' && /^\d+$/.test(v) && !/^0+$/.test(v)) {
    text = v;
  } else {
    return null;
  }
  return text.padStart(9, '0');
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

function applyStatic(v: Vessel, body: Obj, nowMs: number): void {
  v.name = cleanText(body['Name']) ?? v.name;
  v.callsign = cleanText(body['CallSign']) ?? v.callsign;
  v.destination = cleanText(body['Destination']) ?? v.destination;
  const imo = body['ImoNumber'] === undefined || body['ImoNumber'] === null ? NaN : Number(body['ImoNumber']);
  if (Number.isFinite(imo) && imo > 0) v.imo = String(imo);
  const type = num(body['Type']);
  if (type !== null) v.shipType = type;
  const draught = num(body['MaximumStaticDraught']);
  if (draught !== null && draught > 0) v.draughtM = draught;
  const dim = body['Dimension'];
  if (isObj(dim)) {
    const [a, b, c, d] = ['A', 'B', 'C', 'D'].map((k) => num(dim[k]) ?? 0) as [number, number, number, number];
    if (a !== 0 || b !== 0) v.lengthM = a + b;
    if (c !== 0 || d !== 0) v.beamM = c + d;
  }
  const eta = body['Eta'];
  if (isObj(eta)) {
    const month = num(eta['Month']) ?? 0;
    const day = num(eta['Day']) ?? 0;
    if (month !== 0 && day !== 0) {
      v.eta = `${two(month)}-${two(day)} ${two(num(eta['Hour']) ?? 0)}:${two(num(eta['Minute']) ?? 0)} UTC`;
    }
  }
  v.lastStatic = nowMs;
}

const SERVICE_TIME_END = ' +0000 UTC';
const DAYS_IN_MONTH = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function digitsAt(s: string, at: number, n: number): number {
  let v = 0;
  for (let i = at; i < at + n; i++) {
    const d = s.charCodeAt(i) - 48;
    if (d < 0 || d > 9) return NaN;
    v = v * 10 + d;
  }
  return v;
}

/**
 * The service's usual form, "2024-05-01 10:00:00.123456 +0000 UTC", read without building a
 * second string: every message carries one, so this is most of the fold's own cost. NaN for
 * anything else, which then takes the general ISO 8601 reading; where both apply they agree.
 */
function serviceTime(s: string): number {
  const end = s.length - SERVICE_TIME_END.length;
  if (end < 19 || !s.endsWith(SERVICE_TIME_END)) return NaN;
  if (s[4] !== '-' || s[7] !== '-' || s[10] !== ' ' || s[13] !== ':' || s[16] !== ':') return NaN;
  const year = digitsAt(s, 0, 4);
  const month = digitsAt(s, 5, 2);
  const day = digitsAt(s, 8, 2);
  const hour = digitsAt(s, 11, 2);
  const minute = digitsAt(s, 14, 2);
  const second = digitsAt(s, 17, 2);
  // Out-of-range fields are left to the general reading, whichever way it takes them.
  if (!(year >= 1970 && month >= 1 && month <= 12 && day >= 1 && hour <= 23 && minute <= 59 && second <= 59)) return NaN;
  if (day > (DAYS_IN_MONTH[month - 1] as number) || (month === 2 && day === 29 && (year % 4 !== 0 || (year % 100 === 0 && year % 400 !== 0)))) return NaN;
  let ms = 0;
  if (end > 19) {
    if (s[19] !== '.' || end === 20) return NaN;
    // Only milliseconds count; further digits are cut off, as an ISO reading does.
    for (let i = 20; i < end; i++) {
      const d = s.charCodeAt(i) - 48;
      if (d < 0 || d > 9) return NaN;
      if (i < 23) ms += d * [100, 10, 1][i - 20]!;
    }
  }
  return Date.UTC(year, month - 1, day, hour, minute, second, ms);
}

/** The report time in ms: " +0000 UTC" read as "Z" and the first space as "T"; NaN when unreadable. */
export function reportTime(v: unknown): number {
  if (typeof v !== 'string') return NaN;
  const fast = serviceTime(v);
  return Number.isNaN(fast) ? Date.parse(v.replace(' +0000 UTC', 'Z').replace(' ', 'T')) : fast;
}

/**
 * The report's position: the body's when it gives both coordinates, else "MetaData"'s. The two
 * always come from one place, since a latitude from one and a longitude from the other can put
 * a ship where neither said it was.
 */
function reportedPosition(body: Obj, meta: Obj): [number, number] | null {
  const bodyLat = num(body['Latitude']);
  const bodyLon = num(body['Longitude']);
  if (bodyLat !== null && bodyLon !== null) return [bodyLat, bodyLon];
  const lat = num(meta['Latitude']) ?? num(meta['latitude']);
  const lon = num(meta['Longitude']) ?? num(meta['longitude']);
  return lat !== null && lon !== null ? [lat, lon] : null;
}

/** False when the report carries no usable position: nothing of it is kept. */
function applyPosition(v: Vessel, kind: string, body: Obj, meta: Obj, nowMs: number): boolean {
  const position = reportedPosition(body, meta);
  if (position === null) return false;
  const [lat, lon] = position;
  // 91 and 181 are AIS's "not available".
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return false;
  v.lat = lat;
  v.lon = lon;
  // 102.3 knots and 360 degrees or more (511 for the heading) mean "not available".
  v.sog = below(body['Sog'], 102.3);
  v.cog = below(body['Cog'], 360);
  v.heading = below(body['TrueHeading'], 360);
  const nav = num(body['NavigationalStatus']);
  if (nav !== null) v.navStatus = nav;
  v.classB = kind !== 'PositionReport';
  if (kind === 'ExtendedClassBPositionReport') {
    v.name = cleanText(body['Name']) ?? v.name;
    const type = num(body['Type']);
    if (type !== null && type > 0) v.shipType = type;
  }
  const t = reportTime(meta['time_utc']);
  // A ship's clock may run ahead; a position from the future would never age out.
  v.lastPos = Number.isNaN(t) ? nowMs : Math.min(t, nowMs);
  return true;
}

/**
 * Folds the service's messages into the table, changing vessels in place. Returns how many
 * vessels changed, once per message that changed one. Throws when batch is not a list.
 */
export function applyAis(vessels: VesselTable, batch: unknown, nowMs: number): number {
  if (!Array.isArray(batch)) throw new TypeError('an AIS batch is a list of messages');
  let changed = 0;
  for (const msg of batch) {
    if (!isObj(msg)) continue;
    const meta = isObj(msg['MetaData']) ? msg['MetaData'] : {};
    const kind = msg['MessageType'];
    if (kind === 'SubscriptionConfirmation' || typeof kind !== 'string') continue;
    const mmsi = paddedMmsi(meta['MMSI']);
    if (mmsi === null) continue;
    const message = msg['Message'];
    const body = isObj(message) && Object.hasOwn(message, kind) ? message[kind] : undefined;
    if (!isObj(body)) continue;
    const v = vessels.get(mmsi) ?? newVessel(mmsi);
    if (v.name === null) v.name = cleanText(meta['ShipName']);
    if (kind === 'ShipStaticData') applyStatic(v, body, nowMs);
    else if (!applyPosition(v, kind, body, meta, nowMs)) continue;
    vessels.set(mmsi, v);
    changed++;
  }
  return changed;
}

/** Drops ships without a position and ships silent for longer than maxAgeMs. */
export function pruneVessels(vessels: VesselTable, nowMs: number, maxAgeMs = VESSEL_MAX_AGE_MS): void {
  for (const [mmsi, v] of vessels) {
    if (Number.isNaN(v.lat) || nowMs - v.lastPos > maxAgeMs) vessels.delete(mmsi);
  }
}
