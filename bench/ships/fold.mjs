// node fold.mjs <compiled vessel module> [--vessels N] [--messages N] [--rounds N]
// Prints, per round, the batch's plain JSON.parse time, the parse + applyAis time, the ratio,
// and the cost of one publish (prune at 45 minutes, then a new array of the table's vessels).
import { performance } from 'node:perf_hooks';

const [modulePath, ...rest] = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = rest.indexOf(`--${name}`);
  return i >= 0 ? Number(rest[i + 1]) : dflt;
};
const VESSELS = opt('vessels', 20_000);
// A busy 500 ms over the six watch areas: a few thousand messages a second.
const MESSAGES = opt('messages', 2_000);
const ROUNDS = opt('rounds', 5);
const { applyAis, pruneVessels } = await import(modulePath);

// A fixed-seed generator, so every run folds the same batches.
let seed = 0x2545f491;
const rand = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 2 ** 32;
};
const NOW = Date.parse('2025-03-01T12:00:00Z');
const timeText = (ms) => new Date(ms).toISOString().replace('T', ' ').replace('Z', '000 +0000 UTC');

function message(mmsi) {
  const meta = {
    MMSI: mmsi,
    MMSI_String: String(mmsi),
    ShipName: `VESSEL ${mmsi % 9973}@@@@@@`,
    latitude: 20 + rand() * 10,
    longitude: 50 + rand() * 10,
    time_utc: timeText(NOW - Math.floor(rand() * 60_000)),
  };
  const r = rand();
  if (r < 0.15) {
    return {
      MessageType: 'ShipStaticData',
      MetaData: meta,
      Message: {
        ShipStaticData: {
          Name: `VESSEL ${mmsi % 9973}@@@@@@`,
          CallSign: 'A8BC7@@',
          Destination: 'RAS TANURA@@@@@@@@',
          ImoNumber: 9000000 + (mmsi % 999_999),
          Type: 70 + Math.floor(rand() * 20),
          MaximumStaticDraught: 12.4,
          Dimension: { A: 150, B: 30, C: 16, D: 16 },
          Eta: { Month: 3, Day: 7, Hour: 5, Minute: 30 },
          MessageID: 5,
          RepeatIndicator: 0,
          UserID: mmsi,
          Valid: true,
        },
      },
    };
  }
  const kind = r < 0.85 ? 'PositionReport' : r < 0.95 ? 'StandardClassBPositionReport' : 'ExtendedClassBPositionReport';
  return {
    MessageType: kind,
    MetaData: meta,
    Message: {
      [kind]: {
        Cog: rand() * 360,
        Latitude: meta.latitude,
        Longitude: meta.longitude,
        MessageID: 1,
        NavigationalStatus: Math.floor(rand() * 9),
        PositionAccuracy: true,
        Raim: false,
        RateOfTurn: 0,
        RepeatIndicator: 0,
        Sog: rand() * 20,
        Spare: 0,
        SpecialManoeuvreIndicator: 0,
        Timestamp: 30,
        TrueHeading: Math.floor(rand() * 360),
        UserID: mmsi,
        Valid: true,
        ...(kind === 'ExtendedClassBPositionReport' ? { Name: 'YACHT@@@@', Type: 37 } : {}),
      },
    },
  };
}

const mmsiOf = (i) => 200_000_000 + i * 37;
const table = new Map();
// The table starts full: every ship has reported at least once.
applyAis(table, Array.from({ length: VESSELS }, (_, i) => message(mmsiOf(i))), NOW);
const batches = Array.from({ length: 8 }, () =>
  '[' + Array.from({ length: MESSAGES }, () => JSON.stringify(message(mmsiOf(Math.floor(rand() * VESSELS))))).join(',') + ']',
);
console.log(`table ${table.size} vessels; batch ${MESSAGES} messages, ${(batches[0].length / 1024).toFixed(0)} KiB`);

function timeIt(fn, minMs = 400) {
  // Enough repetitions to last minMs; the median of five such runs.
  let reps = 1;
  for (;;) {
    const t = performance.now();
    for (let i = 0; i < reps; i++) fn(i);
    if (performance.now() - t > minMs / 5) break;
    reps *= 2;
  }
  const per = [];
  for (let k = 0; k < 5; k++) {
    const t = performance.now();
    for (let i = 0; i < reps; i++) fn(i);
    per.push((performance.now() - t) / reps);
  }
  return per.sort((a, b) => a - b)[2];
}

let sink = 0;
const results = [];
for (let round = 1; round <= ROUNDS; round++) {
  const parseMs = timeIt((i) => {
    sink += JSON.parse(batches[i % batches.length]).length;
  });
  const foldMs = timeIt((i) => {
    sink += applyAis(table, JSON.parse(batches[i % batches.length]), NOW);
  });
  const publishMs = timeIt(() => {
    pruneVessels(table, NOW);
    sink += Array.from(table.values()).length;
  });
  results.push({ parseMs, foldMs, publishMs });
  console.log(
    `round ${round}: JSON.parse ${parseMs.toFixed(3)} ms (${Math.round(MESSAGES / parseMs * 1000).toLocaleString('en')} msg/s)` +
      ` | parse + applyAis ${foldMs.toFixed(3)} ms (${Math.round(MESSAGES / foldMs * 1000).toLocaleString('en')} msg/s)` +
      ` | ratio ${(foldMs / parseMs).toFixed(2)}x | publish ${publishMs.toFixed(3)} ms`,
  );
}
const med = (k) => results.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
console.log(
  `median: fold ${(med('foldMs') / med('parseMs')).toFixed(2)}x the parse (aim <= 2x); ` +
    `${Math.round(MESSAGES / med('foldMs') * 1000).toLocaleString('en')} msg/s folded; publish ${med('publishMs').toFixed(3)} ms` +
    (sink < 0 ? '' : ''),
);
