// node fold.mjs <compiled vessel module> [--vessels N] [--messages N] [--rounds N]
// Prints, per round, the median time of the batch's plain JSON.parse and of parse + applyAis
// (timed in turns), their ratio, and the cost of one publish (prune at 45 minutes, then a new
// array of the table's vessels, as the ship feed does every 1.5 s).
import { resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { pathToFileURL } from 'node:url';

const [modulePath, ...rest] = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = rest.indexOf(`--${name}`);
  return i >= 0 ? Number(rest[i + 1]) : dflt;
};
const VESSELS = opt('vessels', 20_000);
// A busy 500 ms over the six watch areas: a few thousand messages a second.
const MESSAGES = opt('messages', 2_000);
const ROUNDS = opt('rounds', 5);
const { applyAis, pruneVessels } = await import(pathToFileURL(resolve(modulePath)).href);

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const once = (fn) => {
  const t = performance.now();
  fn();
  return performance.now() - t;
};

let sink = 0;
const parse = (text) => () => {
  sink += JSON.parse(text).length;
};
const fold = (text) => () => {
  sink += applyAis(table, JSON.parse(text), NOW);
};
// The two are timed in turns on the same batch, so a busy machine slows both alike.
function round(samples) {
  const p = [];
  const f = [];
  for (let i = 0; i < samples; i++) {
    const text = batches[i % batches.length];
    if (i % 2) {
      p.push(once(parse(text)));
      f.push(once(fold(text)));
    } else {
      f.push(once(fold(text)));
      p.push(once(parse(text)));
    }
  }
  const publish = [];
  for (let i = 0; i < 15; i++) {
    publish.push(
      once(() => {
        pruneVessels(table, NOW);
        sink += Array.from(table.values()).length;
      }),
    );
  }
  return { parseMs: median(p), foldMs: median(f), publishMs: median(publish) };
}

round(40); // warm-up: compiled code and a settled heap
const results = [];
for (let r = 1; r <= ROUNDS; r++) {
  const { parseMs, foldMs, publishMs } = round(80);
  results.push({ parseMs, foldMs, publishMs, ratio: foldMs / parseMs });
  console.log(
    `round ${r}: JSON.parse ${parseMs.toFixed(3)} ms (${Math.round(MESSAGES / parseMs * 1000).toLocaleString('en')} msg/s)` +
      ` | parse + applyAis ${foldMs.toFixed(3)} ms (${Math.round(MESSAGES / foldMs * 1000).toLocaleString('en')} msg/s)` +
      ` | ratio ${(foldMs / parseMs).toFixed(2)}x | publish ${publishMs.toFixed(3)} ms`,
  );
}
const med = (k) => median(results.map((r) => r[k]));
console.log(
  `median: fold ${med('ratio').toFixed(2)}x the parse (aim <= 2x); ` +
    `${Math.round(MESSAGES / med('foldMs') * 1000).toLocaleString('en')} msg/s folded; publish ${med('publishMs').toFixed(3)} ms` +
    (sink < 0 ? '' : ''),
);
