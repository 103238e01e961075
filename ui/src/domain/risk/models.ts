import type { RiskModel } from './types';

/** The default model: every factor family counts, conflict a little more than the rest. */
export const BALANCED_MODEL: RiskModel = {
  id: 'balanced',
  name: 'Balanced',
  description: 'Weighs conflict, governance, economy, society, climate and media attention evenly, conflict slightly ahead.',
  weights: {
    conflict: 0.25,
    governance: 0.2,
    economy: 0.15,
    society: 0.15,
    climate: 0.15,
    media: 0.1,
  },
  acuteFloor: 60,
  bands: { Low: 0, Moderate: 25, Elevated: 45, High: 65, Severe: 80 },
};

/** The models that ship with the program, offered before the user's own. */
export const PRESET_MODELS: readonly RiskModel[] = [BALANCED_MODEL];
