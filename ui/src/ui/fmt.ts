// Shared text formats of the views.

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

/** How long ago an ISO time was, in the coarsest unit that still says something. */
function ago(iso: string | null | undefined, now: number = Date.now()): string {
  if (!iso) return 'never';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return 'never';
  const d = now - t;
  if (d < MINUTE) return 'just now';
  if (d < HOUR) return `${Math.round(d / MINUTE)} min ago`;
  if (d < 48 * HOUR) return `${Math.round(d / HOUR)} h ago`;
  return `${Math.round(d / DAY)} days ago`;
}

export const fmt = { ago };
