// The bridge to the host's AIS relay: the commands that start and stop it and the two events
// it sends every window.

import { invoke, listen } from '@shell/index';
import type { AisBridge, AisStatus } from '../services/ports';

export type { AisStatus };

export const AIS_BATCH_EVENT = 'ais://batch';
export const AIS_STATUS_EVENT = 'ais://status';

const HOST_STATES: ReadonlySet<string> = new Set(['connecting', 'open', 'error', 'closed']);

/** The host's status record, or null for anything else: a bad payload must not reach the store. */
export function readAisStatus(raw: unknown): AisStatus | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r['state'] !== 'string' || !HOST_STATES.has(r['state'])) return null;
  return {
    state: r['state'] as AisStatus['state'],
    detail: typeof r['detail'] === 'string' ? r['detail'] : '',
    messages: typeof r['messages'] === 'number' && Number.isFinite(r['messages']) ? r['messages'] : 0,
  };
}

export const aisNative: AisBridge = {
  async start(key, boxes) {
    await invoke('ais_start', { key, boxes });
  },
  async stop() {
    await invoke('ais_stop', {});
  },
  async listen(onBatch, onStatus) {
    const offBatch = await listen<unknown>(AIS_BATCH_EVENT, (p) => {
      if (typeof p === 'string') onBatch(p);
    });
    try {
      const offStatus = await listen<unknown>(AIS_STATUS_EVENT, (p) => {
        const status = readAisStatus(p);
        if (status) onStatus(status);
      });
      return () => {
        offBatch();
        offStatus();
      };
    } catch (e) {
      offBatch();
      throw e;
    }
  },
};
