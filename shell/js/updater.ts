// Signed updates: the host checks the feed, downloads, verifies and installs.

import { listen } from './event';
import { invoke } from './ipc';

export interface UpdateInfo {
  version: string;
  notes: string;
  date: string;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Resolves with the newer release, or null when this one is current. */
export function checkForUpdate(options: { timeoutMs?: number } = {}): Promise<UpdateInfo | null> {
  const args: Record<string, unknown> = {};
  if (options.timeoutMs !== undefined) args['timeoutMs'] = options.timeoutMs;
  return invoke<UpdateInfo | null>('updater:check', args).then((v) => v ?? null);
}

let channelSeq = 0;

/**
 * Downloads and installs the pending update. Progress comes back as host events on a channel
 * named for this one call, so two downloads (or a stale one) never mix their events.
 */
export async function downloadAndInstall(onEvent: (e: DownloadEvent) => void = () => {}): Promise<void> {
  channelSeq += 1;
  const channel = `updater://download/${Date.now().toString(36)}-${channelSeq}`;
  const unlisten = await listen<DownloadEvent>(channel, onEvent);
  try {
    await invoke('updater:download_and_install', { channel });
  } finally {
    unlisten();
  }
}
