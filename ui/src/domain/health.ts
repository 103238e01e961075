export type SourceState = 'ok' | 'cached' | 'error' | 'disabled' | 'no-key' | 'idle' | 'blocked';

/** How one data source fared at its last run. */
export interface SourceHealth {
  id: string;
  state: SourceState;
  /** ISO time of the last success. */
  lastOk?: string;
  lastError?: string;
  detail?: string;
}
