// The registry record of a notable ship, from the Wikidata query service. Most ships have
// none; the answer (null included) is cached by the caller.

import { getJson, qs } from '../../http';
import type { HttpPort } from '../../ports';
import type { VesselProfile } from './vessel';

export const WIKIDATA_SPARQL = 'https://query.wikidata.org/sparql';
const ENGLISH_WIKIPEDIA = 'https://en.wikipedia.org/';

const LABEL_COLUMNS = {
  homePort: 'P504',
  operator: 'P137',
  owner: 'P127',
  registry: 'P8047',
  kind: 'P31',
  vesselClass: 'P289',
} as const;

function digits(s: string): string {
  return s.replace(/\D/g, '');
}

/** The query for one ship: by IMO or MMSI when the IMO is known, else by MMSI alone. */
export function vesselQuery(mmsi: string, imo: string | null): string {
  const byMmsi = `{ ?ship wdt:P587 "${digits(mmsi)}" . }`;
  const match = imo === null ? byMmsi : `{ ?ship wdt:P458 "${digits(imo)}" . } UNION ${byMmsi}`;
  const cols = Object.keys(LABEL_COLUMNS).map((c) => `?${c}Label`);
  const optionals = Object.entries(LABEL_COLUMNS).map(([c, p]) => `  OPTIONAL { ?ship wdt:${p} ?${c} . }`);
  return [
    `SELECT ?ship ?shipLabel ${cols.join(' ')} ?inService ?article WHERE {`,
    `  ${match}`,
    ...optionals,
    '  OPTIONAL { ?ship wdt:P729 ?inService . }',
    `  OPTIONAL { ?article schema:about ?ship ; schema:isPartOf <${ENGLISH_WIKIPEDIA}> . }`,
    '  SERVICE wikibase:label { bd:serviceParam wikibase:language "en,mul" . }',
    '}',
    'LIMIT 5',
  ].join('\n');
}

type Row = Record<string, { value?: unknown } | undefined>;

function firstRow(answer: unknown): Row | null {
  const bindings = (answer as { results?: { bindings?: unknown } } | null)?.results?.bindings;
  if (!Array.isArray(bindings) || bindings.length === 0) return null;
  const row: unknown = bindings[0];
  return typeof row === 'object' && row !== null ? (row as Row) : null;
}

/** The label service answers an item without a label with its bare id, which says nothing. */
function text(row: Row, col: string): string | null {
  const v = row[col]?.value;
  if (typeof v !== 'string' || /^Q\d+$/.test(v)) return null;
  return v;
}

/** The ship's record, or null when Wikidata has none; fails when the request or its JSON does. */
export async function vesselProfile(http: HttpPort, v: { mmsi: string; imo: string | null }): Promise<VesselProfile | null> {
  const url = `${WIKIDATA_SPARQL}?${qs({ query: vesselQuery(v.mmsi, v.imo), format: 'json' })}`;
  const answer = await getJson(http, { url, headers: { Accept: 'application/sparql-results+json' } }, 0);
  const row = firstRow(answer);
  if (!row) return null;
  const ship = text(row, 'ship');
  const inService = text(row, 'inService');
  return {
    wikidata: ship === null ? null : (ship.split('/').pop() ?? null),
    label: text(row, 'shipLabel'),
    homePort: text(row, 'homePortLabel'),
    operator: text(row, 'operatorLabel'),
    owner: text(row, 'ownerLabel'),
    registry: text(row, 'registryLabel'),
    kind: text(row, 'kindLabel'),
    vesselClass: text(row, 'vesselClassLabel'),
    inService: inService === null ? null : inService.slice(0, 4),
    wikipedia: text(row, 'article'),
  };
}
