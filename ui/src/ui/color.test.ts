import { ink, THEME_BACKGROUND, THEME_TEXT } from './color';

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const lin = (s: number) => (s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r!) + 0.7152 * lin(g!) + 0.0722 * lin(b!);
}
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
};

describe('ink', () => {
  it('keeps a colour that already reads on the theme', () => {
    expect(ink('#4fc3ff')).toBe('#4fc3ff');
    expect(ink('#FFF')).toBe('#ffffff');
  });

  it.each(['#000000', '#1a237e', 'rgb(60, 0, 0)', '#888'])('lightens %s until it reads', (c) => {
    const out = ink(c);
    expect(out).toMatch(/^#[0-9a-f]{6}$/);
    expect(contrast(out, THEME_BACKGROUND)).toBeGreaterThanOrEqual(4.5);
  });

  it('falls back to the theme text for a colour it cannot read', () => {
    expect(ink('papayawhip-ish')).toBe(THEME_TEXT);
  });
});
