// The theme is fixed before the first paint, from the user's last choice.

export type Theme = 'dark';

export const THEME_KEY = 'kavrel.theme';

export function initTheme(): Theme {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch {
    // Storage may be unavailable; the default serves.
  }
  const theme: Theme = stored === 'dark' ? stored : 'dark';
  document.documentElement.dataset['theme'] = theme;
  return theme;
}
