// The page's bridge to the host's LAN room commands (desktop only).

import { invoke } from '@shell/index';
import type { HostInfo, LanPeer } from '../../services/ports';

export type { HostInfo, LanPeer };

export const DISCOVER_TIMEOUT_MS = 2_500;

export const lanHost = {
  start(room: string, user: string, code: string, port?: number): Promise<HostInfo> {
    return invoke<HostInfo>('collab_host_start', port === undefined ? { room, user, code } : { room, user, code, port });
  },
  async stop(): Promise<void> {
    await invoke('collab_host_stop', {});
  },
  async info(): Promise<HostInfo | undefined> {
    return (await invoke<HostInfo | null>('collab_host_info', {})) ?? undefined;
  },
  discover(timeoutMs: number = DISCOVER_TIMEOUT_MS): Promise<LanPeer[]> {
    return invoke<LanPeer[]>('collab_discover', { timeoutMs });
  },
};
