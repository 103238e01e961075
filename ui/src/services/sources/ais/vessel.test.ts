import fc from 'fast-check';
import { applyAis, cleanText, newVessel, pruneVessels, reportTime, type Vessel, type VesselTable } from './vessel';

const NOW = Date.parse('2025-03-01T12:00:00Z');

type Msg = Record<string, unknown>;

function position(mmsi: unknown, body: Msg, meta: Msg = {}, kind = 'PositionReport'): Msg {
  return {
    MessageType: kind,
    MetaData: { MMSI: mmsi, time_utc: '2025-03-01 11:59:30.123456 +0000 UTC', ...meta },
    Message: { [kind]: { Latitude: 26.5, Longitude: 56.2, Sog: 12.3, Cog: 250, TrueHeading: 248, NavigationalStatus: 0, ...body } },
  };
}

function staticData(mmsi: unknown, body: Msg, meta: Msg = {}): Msg {
  return { MessageType: 'ShipStaticData', MetaData: { MMSI: mmsi, ...meta }, Message: { ShipStaticData: body } };
}

function fold(batch: unknown[], table: VesselTable = new Map()): { table: VesselTable; changed: number } {
  return { table, changed: applyAis(table, batch, NOW) };
}

describe('cleanText', () => {
  it.each([
    ['EVER GIVEN@@@@', 'EVER GIVEN'],
    ['EVER GIVEN   @@@@', 'EVER GIVEN'],
    ['  PADDED  ', 'PADDED'],
    ['@@@@@@', null],
    ['   ', null],
    ['', null],
    ['A@@ B', 'A@@ B'],
    // "@" followed by white space is not the end-of-field padding.
    ['NAME@@  ', 'NAME@@'],
    [42, null],
    [null, null],
  ])('%j gives %j', (input, expected) => {
    expect(cleanText(input)).toBe(expected);
  });
});

describe('applyAis', () => {
  it('starts a vessel from a position report with the report time', () => {
    const { table, changed } = fold([position(211234567, {}, { ShipName: 'ALPHA@@@' })]);
    expect(changed).toBe(1);
    expect(table.get('211234567')).toEqual({
      ...newVessel('211234567'),
      name: 'ALPHA',
      lat: 26.5,
      lon: 56.2,
      sog: 12.3,
      cog: 250,
      heading: 248,
      navStatus: 0,
      lastPos: Date.parse('2025-03-01T11:59:30.123Z'),
    });
  });

  it.each<[string, unknown[]]>([
    ['MMSI 0', [position(0, {})]],
    ['no MMSI', [position(undefined, {})]],
    ['a non-numeric MMSI', [position('abc', {})]],
    ['the subscription confirmation', [{ MessageType: 'SubscriptionConfirmation', MetaData: { MMSI: 1 }, Message: {} }]],
    ['a body missing under its kind', [{ MessageType: 'PositionReport', MetaData: { MMSI: 211234567 }, Message: { Other: {} } }]],
    ['a message that is not an object', [null, 'x', 3]],
    ['latitude 91 (not available)', [position(211234567, { Latitude: 91 })]],
    ['longitude 181 (not available)', [position(211234567, { Longitude: 181 })]],
    ['a latitude just out of range', [position(211234567, { Latitude: -90.01 })]],
    ['no latitude anywhere', [position(211234567, { Latitude: undefined })]],
  ])('skips %s', (_name, batch) => {
    const { table, changed } = fold(batch);
    expect(changed).toBe(0);
    expect(table.size).toBe(0);
  });

  it('throws on a batch that is not a list', () => {
    expect(() => applyAis(new Map(), { not: 'a list' }, NOW)).toThrow(TypeError);
  });

  it('pads the MMSI to nine digits', () => {
    const { table } = fold([position(2311234, {}), position('4123', {})]);
    expect([...table.keys()]).toEqual(['002311234', '000004123']);
  });

  it.each([
    ['"MetaData"."Latitude"', { Latitude: 12.5, Longitude: 43.25 }],
    ['"MetaData"."latitude"', { latitude: 12.5, longitude: 43.25 }],
  ])('falls back to %s when the body has no position', (_name, meta) => {
    const { table } = fold([position(211234567, { Latitude: undefined, Longitude: undefined }, meta)]);
    expect([table.get('211234567')?.lat, table.get('211234567')?.lon]).toEqual([12.5, 43.25]);
  });

  // A coordinate the body gives but cannot be read (NaN does not survive JSON, a text does) makes
  // the body's position unusable as a whole.
  it.each<[string, Msg, Msg, [number, number] | null]>([
    ['a body latitude that is text, a full "MetaData" position', { Latitude: 'x' }, { Latitude: 10, Longitude: 55 }, [10, 55]],
    ['a body latitude that is text, a "MetaData" latitude alone', { Latitude: 'x' }, { Latitude: 10 }, null],
    ['a body latitude alone, a "MetaData" longitude alone', { Longitude: undefined }, { longitude: 55 }, null],
    ['a body longitude that is null, a full lower-case "MetaData" position', { Longitude: null }, { latitude: 10, longitude: 55 }, [10, 55]],
    ['a full body position beside a full "MetaData" one', {}, { Latitude: 10, Longitude: 55 }, [26.5, 56.2]],
  ])('takes both coordinates from one place: %s', (_name, body, meta, expected) => {
    const { table, changed } = fold([position(211234567, body, meta)]);
    const v = table.get('211234567');
    expect(v ? [v.lat, v.lon] : null).toEqual(expected);
    expect(changed).toBe(expected ? 1 : 0);
  });

  it('clears kinematics marked "not available" and keeps the last nav status', () => {
    const table: VesselTable = new Map();
    fold([position(211234567, { NavigationalStatus: 5 })], table);
    fold([position(211234567, { Sog: 102.3, Cog: 360, TrueHeading: 511, NavigationalStatus: undefined })], table);
    const v = table.get('211234567') as Vessel;
    expect([v.sog, v.cog, v.heading, v.navStatus]).toEqual([null, null, null, 5]);
    fold([position(211234567, { Sog: 102.2, Cog: 359.9, TrueHeading: 359 })], table);
    expect([v.sog, v.cog, v.heading]).toEqual([102.2, 359.9, 359]);
  });

  it.each([
    ['a time in the future', '2025-03-01 13:00:00 +0000 UTC', NOW],
    ['no time', undefined, NOW],
    ['an unreadable time', 'yesterday', NOW],
    ['a past time', '2025-03-01 11:00:00 +0000 UTC', NOW - 3_600_000],
  ])('takes lastPos from %s', (_name, time, expected) => {
    const { table } = fold([position(211234567, {}, { time_utc: time })]);
    expect(table.get('211234567')?.lastPos).toBe(expected);
  });

  it('marks class B reports and takes name and type from the extended one', () => {
    const table: VesselTable = new Map();
    fold([position(211234567, {}, {}, 'StandardClassBPositionReport')], table);
    const v = table.get('211234567') as Vessel;
    expect([v.classB, v.name, v.shipType]).toEqual([true, null, null]);
    fold([position(211234567, { Name: 'BRAVO@@', Type: 37 }, {}, 'ExtendedClassBPositionReport')], table);
    expect([v.classB, v.name, v.shipType]).toEqual([true, 'BRAVO', 37]);
    // Type 0 there means "not reported", so the known type stays.
    fold([position(211234567, { Name: '@@@@', Type: 0 }, {}, 'ExtendedClassBPositionReport')], table);
    expect([v.name, v.shipType]).toEqual(['BRAVO', 37]);
    fold([position(211234567, {})], table);
    expect(v.classB).toBe(false);
  });

  it('sets static data, and keeps earlier values where the new ones are not available', () => {
    const table: VesselTable = new Map();
    const full = {
      Name: 'CHARLIE@@@',
      CallSign: 'D5AB3  ',
      Destination: 'RAS TANURA@@',
      ImoNumber: 9321483,
      Type: 84,
      MaximumStaticDraught: 21.5,
      Dimension: { A: 300, B: 30, C: 30, D: 28 },
      Eta: { Month: 3, Day: 7, Hour: 5 },
    };
    expect(fold([staticData(311000111, full)], table).changed).toBe(1);
    const v = table.get('311000111') as Vessel;
    expect(v).toMatchObject({
      name: 'CHARLIE',
      callsign: 'D5AB3',
      destination: 'RAS TANURA',
      imo: '9321483',
      shipType: 84,
      draughtM: 21.5,
      lengthM: 330,
      beamM: 58,
      eta: '03-07 05:00 UTC',
      lastStatic: NOW,
      lastPos: 0,
    });
    expect(Number.isNaN(v.lat)).toBe(true);
    fold(
      [
        staticData(311000111, {
          Name: '@@@@',
          CallSign: '',
          Destination: 7,
          ImoNumber: 0,
          Type: 0,
          MaximumStaticDraught: 0,
          Dimension: { A: 0, B: 0, C: 0, D: 0 },
          Eta: { Month: 0, Day: 12, Hour: 1, Minute: 2 },
        }),
      ],
      table,
    );
    // Type 0 is a report of "no type", and is taken; the rest is "not available".
    expect(v).toMatchObject({ name: 'CHARLIE', callsign: 'D5AB3', destination: 'RAS TANURA', imo: '9321483', shipType: 0 });
    expect([v.draughtM, v.lengthM, v.beamM, v.eta]).toEqual([21.5, 330, 58, '03-07 05:00 UTC']);
    fold([staticData(311000111, { Dimension: { B: 12, D: 4 }, Eta: { Month: 11, Day: 30, Hour: 23, Minute: 9 }, ImoNumber: '9000001' })], table);
    expect([v.lengthM, v.beamM, v.eta, v.imo]).toEqual([12, 4, '11-30 23:09 UTC', '9000001']);
  });

  it('lets a rejected position still name a known, nameless vessel', () => {
    const table: VesselTable = new Map();
    fold([position(211234567, {})], table);
    const { changed } = fold([position(211234567, { Latitude: 91 }, { ShipName: 'DELTA' })], table);
    expect(changed).toBe(0);
    expect(table.get('211234567')?.name).toBe('DELTA');
    expect(table.get('211234567')?.lat).toBe(26.5);
    // Once named, the metadata name does not replace it.
    fold([position(211234567, {}, { ShipName: 'OTHER' })], table);
    expect(table.get('211234567')?.name).toBe('DELTA');
  });

  it('counts a vessel once per message that changed it', () => {
    const { table, changed } = fold([position(1, {}), staticData(1, { Name: 'E' }), position(2, { Latitude: 95 }), position(3, {})]);
    expect(changed).toBe(3);
    expect([...table.keys()]).toEqual(['000000001', '000000003']);
  });

  it('ignores a kind named after an inherited member', () => {
    const { table } = fold([{ MessageType: 'constructor', MetaData: { MMSI: 5, Latitude: 1, Longitude: 1 }, Message: {} }]);
    expect(table.size).toBe(0);
  });
});

describe('pruneVessels', () => {
  it('drops ships without a position and ships silent over the limit', () => {
    const table: VesselTable = new Map();
    const at = (mmsi: string, lastPos: number, lat = 10): Vessel => ({ ...newVessel(mmsi), lat, lon: 10, lastPos });
    table.set('1', at('1', NOW - 45 * 60_000));
    table.set('2', at('2', NOW - 45 * 60_000 - 1));
    table.set('3', at('3', NOW, NaN));
    table.set('4', at('4', NOW - 1000));
    pruneVessels(table, NOW);
    expect([...table.keys()]).toEqual(['1', '4']);
    pruneVessels(table, NOW, 500);
    expect([...table.keys()]).toEqual([]);
  });
});

describe('reportTime', () => {
  const general = (s: string) => Date.parse(s.replace(' +0000 UTC', 'Z').replace(' ', 'T'));

  it.each([
    ['2025-03-01 11:59:30.123456 +0000 UTC', Date.parse('2025-03-01T11:59:30.123Z')],
    ['2025-03-01 11:59:30.1 +0000 UTC', Date.parse('2025-03-01T11:59:30.100Z')],
    ['2025-03-01 11:59:30 +0000 UTC', Date.parse('2025-03-01T11:59:30Z')],
    ['2024-02-29 00:00:00 +0000 UTC', Date.parse('2024-02-29T00:00:00Z')],
    ['2025-03-01T11:59:30Z', Date.parse('2025-03-01T11:59:30Z')],
    ['2025-03-01 11:59:30. +0000 UTC', NaN],
    ['not a time', NaN],
  ])('%s', (s, expected) => {
    expect(reportTime(s)).toBe(expected);
  });

  it('reads every time as the general ISO 8601 rule does', () => {
    const d = (max: number, width: number) => fc.integer({ min: 0, max }).map((n) => String(n).padStart(width, '0'));
    const shaped = fc
      .tuple(d(2100, 4), d(13, 2), d(32, 2), d(25, 2), d(60, 2), d(61, 2), fc.option(fc.stringMatching(/^\.\d{0,9}$/)), fc.constantFrom(' +0000 UTC', 'Z', ' UTC', ''))
      .map(([y, mo, da, h, mi, se, frac, tail]) => `${y}-${mo}-${da} ${h}:${mi}:${se}${frac ?? ''}${tail}`);
    fc.assert(
      fc.property(fc.oneof(shaped, fc.string()), (s) => {
        expect(reportTime(s)).toBe(general(s));
      }),
      { numRuns: 3000 },
    );
  });
});
