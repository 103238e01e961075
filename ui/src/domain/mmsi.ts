// Flag state from an MMSI. Ships carry the MID in their first three digits; other stations put
// a prefix before it that says what kind of station they are.

import { MID_COUNTRY } from '../data/mid';

export interface MmsiFlag {
  country: string | null;
  note: string | null;
}

// Longest prefixes first: "111" before the plain MID, "00" before "0".
const PREFIXED: ReadonlyArray<[prefix: string, note: string]> = [
  ['111', 'Search-and-rescue aircraft'],
  ['00', 'Coast station'],
  ['0', 'Group of ships'],
  ['98', 'Craft associated with a parent ship'],
  ['99', 'Aid to navigation'],
];

const BEACON_PREFIXES = ['970', '972', '974'];

export function flagFromMmsi(mmsi: string | number): MmsiFlag {
  const digits = String(mmsi).trim();
  if (!/^\d{1,9}$/.test(digits)) return { country: null, note: null };
  const m = digits.padStart(9, '0');
  if (BEACON_PREFIXES.some((p) => m.startsWith(p))) {
    return { country: null, note: 'Emergency beacon (SART / MOB / EPIRB)' };
  }
  for (const [prefix, note] of PREFIXED) {
    if (m.startsWith(prefix)) {
      return { country: MID_COUNTRY[m.slice(prefix.length, prefix.length + 3)] ?? null, note };
    }
  }
  return { country: MID_COUNTRY[m.slice(0, 3)] ?? null, note: null };
}
