import type { AlertLevel } from '../domain/risk/types';

const GLYPH: Record<AlertLevel, string> = { normal: '●', watch: '▲', warning: '◆' };
const WORD: Record<AlertLevel, string> = { normal: 'Normal', watch: 'Watch', warning: 'Warning' };

/** An alert level's chip; the compact form is the glyph alone, with the word as tooltip. */
export function StatusChip({ level, compact = false }: { level: AlertLevel; compact?: boolean }) {
  if (compact) {
    return (
      <span className={`chip chip-${level} chip-compact`} title={WORD[level]}>
        {GLYPH[level]}
      </span>
    );
  }
  return (
    <span className={`chip chip-${level}`}>
      {GLYPH[level]} {WORD[level]}
    </span>
  );
}
