import type { HttpPort, HttpRequest } from '../../ports';
import { WIKIDATA_SPARQL, vesselProfile } from './profile';

function answering(status: number, body: string) {
  const requests: HttpRequest[] = [];
  const http: HttpPort = {
    request: async (req) => {
      requests.push(req);
      return { status, url: req.url, headers: {}, body };
    },
  };
  return { http, requests };
}

const ROW = {
  ship: { type: 'uri', value: 'http://www.wikidata.org/entity/Q1234567' },
  shipLabel: { value: 'Ever Given' },
  homePortLabel: { value: 'Q98765' },
  operatorLabel: { value: 'Evergreen Marine' },
  ownerLabel: { value: 'Shoei Kisen Kaisha' },
  registryLabel: { value: 'Panama' },
  kindLabel: { value: 'container ship' },
  vesselClassLabel: { value: 'Golden-class container ship' },
  inService: { value: '2018-09-25T00:00:00Z' },
  article: { value: 'https://en.wikipedia.org/wiki/Ever_Given' },
};

function queryOf(req: HttpRequest | undefined): string {
  const url = new URL(req?.url ?? '');
  return url.searchParams.get('query') ?? '';
}

describe('vesselProfile', () => {
  it('asks by IMO or MMSI at priority 0 and reads the first row', async () => {
    const { http, requests } = answering(200, JSON.stringify({ results: { bindings: [ROW, { ship: { value: 'x/Q2' } }] } }));
    const p = await vesselProfile(http, { mmsi: '353136000', imo: 'IMO 9811000' });
    expect(p).toEqual({
      wikidata: 'Q1234567',
      label: 'Ever Given',
      // Wikidata knows the port, but without a label: as good as none.
      homePort: null,
      operator: 'Evergreen Marine',
      owner: 'Shoei Kisen Kaisha',
      registry: 'Panama',
      kind: 'container ship',
      vesselClass: 'Golden-class container ship',
      inService: '2018',
      wikipedia: 'https://en.wikipedia.org/wiki/Ever_Given',
    });
    const req = requests[0];
    expect(req?.url.startsWith(`${WIKIDATA_SPARQL}?`)).toBe(true);
    expect(new URL(req?.url ?? '').searchParams.get('format')).toBe('json');
    expect(req?.priority).toBe(0);
    expect(req?.headers?.['Accept']).toBe('application/sparql-results+json');
    const q = queryOf(req);
    expect(q).toContain('{ ?ship wdt:P458 "9811000" . } UNION { ?ship wdt:P587 "353136000" . }');
    expect(q).toContain('wikibase:language "en,mul"');
    expect(q).toContain('LIMIT 5');
  });

  it('asks by MMSI alone without an IMO', async () => {
    const { http, requests } = answering(200, JSON.stringify({ results: { bindings: [] } }));
    expect(await vesselProfile(http, { mmsi: '002311234', imo: null })).toBeNull();
    const q = queryOf(requests[0]);
    expect(q).toContain('{ ?ship wdt:P587 "002311234" . }');
    expect(q).not.toContain('P458');
  });

  it.each([
    ['no rows', JSON.stringify({ results: { bindings: [] } })],
    ['no results at all', '{}'],
    ['a row that is not a record', JSON.stringify({ results: { bindings: [7] } })],
  ])('gives null for %s', async (_name, body) => {
    expect(await vesselProfile(answering(200, body).http, { mmsi: '1', imo: null })).toBeNull();
  });

  it.each([
    [500, 'busy', 'HTTP 500 from query.wikidata.org: busy'],
    [200, '<html>', 'not JSON from query.wikidata.org: <html>'],
  ])('fails on status %i', async (status, body, message) => {
    await expect(vesselProfile(answering(status, body).http, { mmsi: '1', imo: null })).rejects.toThrow(message);
  });
});
