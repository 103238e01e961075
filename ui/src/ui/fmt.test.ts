import { fmt } from './fmt';

describe('fmt.ago', () => {
  const now = Date.parse('2025-03-10T12:00:00.000Z');
  const before = (ms: number) => new Date(now - ms).toISOString();
  const S = 1000;
  const M = 60 * S;
  const H = 60 * M;

  it.each([
    ['no time', null, 'never'],
    ['an empty text', '', 'never'],
    ['a text that is no time', 'yesterday', 'never'],
    ['59 s', before(59 * S), 'just now'],
    ['a time in the future', before(-5 * M), 'just now'],
    ['1 min', before(M), '1 min ago'],
    ['89 s, rounded up', before(89 * S), '1 min ago'],
    ['90 s, rounded up', before(90 * S), '2 min ago'],
    ['59 min', before(59 * M), '59 min ago'],
    ['59 min 40 s, rounded to 60', before(59 * M + 40 * S), '60 min ago'],
    ['60 min', before(60 * M), '1 h ago'],
    ['47 h', before(47 * H), '47 h ago'],
    ['47 h 40 min, rounded to 48', before(47 * H + 40 * M), '48 h ago'],
    ['48 h', before(48 * H), '2 days ago'],
    ['3.6 days, rounded to 4', before(86.4 * H), '4 days ago'],
  ])('%s: %s', (_case, iso, text) => {
    expect(fmt.ago(iso, now)).toBe(text);
  });
});
