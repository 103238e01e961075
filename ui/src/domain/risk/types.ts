import type { Iso3 } from '../country';

export type RiskBand = 'Low' | 'Moderate' | 'Elevated' | 'High' | 'Severe';

export type AlertLevel = 'normal' | 'watch' | 'warning';

/** How a scoring run weighs the factors and where it draws the bands. */
export interface RiskModel {
  id: string;
  name: string;
  description: string;
  /** Factor id to weight; weights need not sum to 1, the engine normalises them. */
  weights: Record<string, number>;
  /** The least score a country with an acute factor (open war, a disaster) can get. */
  acuteFloor: number;
  /** Lowest score of each band; a score falls in the highest band whose floor it reaches. */
  bands: Record<RiskBand, number>;
  author?: string;
  updatedAt?: string;
}

export interface TensionScore {
  iso3: Iso3;
  /** 0 to 100. */
  score: number;
  band: RiskBand;
  /** Factor id to its 0 to 100 value. */
  factors: Record<string, number>;
}

export interface AlertStatus {
  level: AlertLevel;
  reasons: string[];
  /** ISO time since when the level holds. */
  since?: string;
}

export interface ForecastDriver {
  factor: string;
  /** Signed contribution to the expected change. */
  weight: number;
  note: string;
}

export interface Forecast {
  iso3: Iso3;
  status: AlertStatus;
  drivers: ForecastDriver[];
  /** Expected score after 30 and 90 days. */
  expected30?: number;
  expected90?: number;
}

/** The worker's answer to one scoring run. */
export interface IntelResult {
  scores: Record<Iso3, TensionScore>;
  forecasts: Record<Iso3, Forecast>;
  /** Per-country score history, oldest first, as [day, score]. */
  histories: Record<Iso3, Array<[string, number]>>;
  /** Per-country structural base score, before live inputs. */
  base: Record<Iso3, number>;
  /** ISO time of the run. */
  computedAt: string;
}
