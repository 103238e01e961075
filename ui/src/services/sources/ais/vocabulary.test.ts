import { HORMUZ_GATE, NAV_STATUS, SHIP_GROUP, WATCH_AREAS, hormuzDirection, shipType, vesselLinks } from './vocabulary';

describe('shipType', () => {
  it.each([
    [null, 'unknown', 'Type not reported'],
    [0, 'unknown', 'Type not reported'],
    [1, 'other', 'AIS type 1'],
    [19, 'other', 'AIS type 19'],
    [20, 'highspeed', 'Wing-in-ground craft'],
    [29, 'highspeed', 'Wing-in-ground craft'],
    [30, 'fishing', 'Fishing vessel'],
    [35, 'military', 'Military operations'],
    [37, 'pleasure', 'Pleasure craft'],
    [38, 'other', 'AIS type 38'],
    [39, 'other', 'AIS type 39'],
    [40, 'highspeed', 'High-speed craft'],
    [41, 'highspeed', 'High-speed craft (hazardous cargo, category A)'],
    [49, 'highspeed', 'High-speed craft'],
    [50, 'service', 'Pilot vessel'],
    [51, 'law', 'Search and rescue vessel'],
    [55, 'law', 'Law enforcement vessel'],
    [56, 'other', 'AIS type 56'],
    [57, 'other', 'AIS type 57'],
    [58, 'service', 'Medical transport'],
    [59, 'other', 'Non-combatant ship (RR Resolution No. 18)'],
    [60, 'passenger', 'Passenger ship'],
    [62, 'passenger', 'Passenger ship (hazardous cargo, category B)'],
    [69, 'passenger', 'Passenger ship'],
    [70, 'cargo', 'Cargo ship'],
    [73, 'cargo', 'Cargo ship (hazardous cargo, category C)'],
    [79, 'cargo', 'Cargo ship'],
    [80, 'tanker', 'Tanker'],
    [84, 'tanker', 'Tanker (hazardous cargo, category D)'],
    [85, 'tanker', 'Tanker'],
    [89, 'tanker', 'Tanker'],
    [90, 'other', 'Other type'],
    [99, 'other', 'Other type'],
    [100, 'other', 'AIS type 100'],
    [255, 'other', 'AIS type 255'],
  ])('%j is %s, "%s"', (code, group, label) => {
    expect(shipType(code)).toEqual({ group, label });
  });

  it('names a colour and label for every group it gives', () => {
    for (let code = 0; code < 120; code++) expect(SHIP_GROUP[shipType(code).group].color).toMatch(/^#[0-9a-f]{6}$/);
  });
});

describe('hormuzDirection', () => {
  it.each([
    [null, null],
    [224.9, null],
    [225, 'inbound'],
    [345, 'inbound'],
    [345.1, null],
    [44, null],
    [45, 'outbound'],
    [165, 'outbound'],
    [200, null],
    [0, null],
  ])('%j gives %j', (cog, expected) => {
    expect(hormuzDirection(cog)).toBe(expected);
  });
});

describe('tables', () => {
  it('lists the watch areas in their order, Hormuz first, and the gate inside Hormuz', () => {
    expect(WATCH_AREAS.map((a) => a.id)).toEqual(['hormuz', 'bab', 'suez', 'bosporus', 'taiwan', 'malacca']);
    for (const a of WATCH_AREAS) {
      const [[s, w], [n, e]] = a.box;
      expect(s < n && w < e).toBe(true);
      expect(a.view.lat >= s && a.view.lat <= n && a.view.lon >= w && a.view.lon <= e).toBe(true);
    }
    const [[hs, hw], [hn, he]] = WATCH_AREAS[0]!.box;
    const [[gs, gw], [gn, ge]] = HORMUZ_GATE;
    expect(gs >= hs && gw >= hw && gn <= hn && ge <= he).toBe(true);
  });

  it('leaves codes 9, 10 and 13 without a navigation status label', () => {
    expect(Object.keys(NAV_STATUS).map(Number)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15]);
  });
});

describe('vesselLinks', () => {
  it('links by IMO where there is one, with the sanctions check', () => {
    expect(vesselLinks({ mmsi: '311000111', imo: '9321483', name: 'CHARLIE' })).toEqual([
      { label: 'MarineTraffic', url: 'https://www.marinetraffic.com/en/ais/details/ships/mmsi:311000111' },
      { label: 'VesselFinder', url: 'https://www.vesselfinder.com/vessels/details/9321483' },
      { label: 'MyShipTracking', url: 'https://www.myshiptracking.com/vessels/mmsi-311000111' },
      { label: 'Sanctions check (OpenSanctions)', url: 'https://www.opensanctions.org/search/?q=9321483' },
    ]);
  });

  it('searches by MMSI without an IMO, and offers no sanctions check', () => {
    const links = vesselLinks({ mmsi: '002311234', imo: null, name: null });
    expect(links.map((l) => l.label)).toEqual(['MarineTraffic', 'VesselFinder', 'MyShipTracking']);
    expect(links[1]?.url).toBe('https://www.vesselfinder.com/vessels?name=002311234');
  });
});
