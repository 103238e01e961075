// Data-source terms as far as commercial mode needs them: which sources' published terms forbid
// commercial use. Sources missing from the table are not known to forbid it.

import type { Settings } from '../domain/workspace';

export interface SourceTerms {
  commercialUse: boolean;
}

export const SOURCE_TERMS: Readonly<Record<string, SourceTerms>> = {
  // The AIS stream service's terms allow commercial use: only the user's own switch counts.
  aisstream: { commercialUse: true },
};

/** "auto" is on exactly when an account server address is set. */
export function commercialModeOn(settings: Settings): boolean {
  if (settings.commercialMode === 'on') return true;
  if (settings.commercialMode === 'off') return false;
  return settings.accountUrl.trim() !== '';
}
