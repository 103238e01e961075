/** A country's ISO 3166-1 alpha-3 code in capitals; the key of every per-country map. */
export type Iso3 = string;

/** A calendar day as "YYYY-MM-DD" (UTC). */
export type Day = string;

/**
 * One country's built-in picture as the intelligence worker builds it. Only the fields that the
 * page reads everywhere are spelt out; the worker adds its statistics beside them.
 */
export interface CountryProfile {
  iso3: Iso3;
  name: string;
  lat: number;
  lon: number;
  [field: string]: unknown;
}

/**
 * The entry of a per-country map under a code that came from outside (a teammate's selection, a
 * shared report): own entries only, so that "constructor" or "__proto__" names no country.
 */
export function byCode<T>(map: Readonly<Record<Iso3, T>> | undefined, code: string): T | undefined {
  return map !== undefined && Object.hasOwn(map, code) ? map[code] : undefined;
}
