// The words the ship feed, its views and the host's AIS relay share.

/** [[latitude, longitude] south-west, [latitude, longitude] north-east]. */
export type Box = [[number, number], [number, number]];

export type ShipState = 'off' | 'no-key' | 'desktop-only' | 'connecting' | 'open' | 'error' | 'closed';
