// Colours that users pick (their own, a teammate's) shown as text on the theme's background.

/** The dark theme's page background. */
export const THEME_BACKGROUND = '#070b12';
/** The theme's body text, used when a colour cannot be read. */
export const THEME_TEXT = '#d8e1ee';

type Rgb = [number, number, number];

function parse(colour: string): Rgb | null {
  const c = colour.trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(c);
  if (m?.[1]) return [...m[1]].map((h) => parseInt(h + h, 16)) as Rgb;
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/.exec(c);
  if (m?.[1]) return [0, 2, 4].map((i) => parseInt(m![1]!.slice(i, i + 2), 16)) as Rgb;
  m = /^rgba?\(\s*(\d{1,3})[\s,]+(\d{1,3})[\s,]+(\d{1,3})/.exec(c);
  if (m) return [m[1], m[2], m[3]].map((v) => Math.min(255, Number(v))) as Rgb;
  return null;
}

function luminance([r, g, b]: Rgb): number {
  const lin = (v: number) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const hex = (rgb: Rgb) => `#${rgb.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

/**
 * A text colour close to the given one that reads on the background (contrast of at least 4.5,
 * the usual bar for body text): a dark colour is lightened towards white just enough.
 */
export function ink(colour: string, background: string = THEME_BACKGROUND): string {
  const fg = parse(colour);
  const bg = parse(background) ?? [7, 11, 18];
  if (!fg) return THEME_TEXT;
  if (contrast(fg, bg) >= 4.5) return hex(fg);
  const towards: Rgb = luminance(bg) < 0.5 ? [255, 255, 255] : [0, 0, 0];
  for (let t = 0.05; t < 1; t += 0.05) {
    const mixed = fg.map((v, i) => v + (towards[i]! - v) * t) as Rgb;
    if (contrast(mixed, bg) >= 4.5) return hex(mixed);
  }
  return hex(towards);
}
