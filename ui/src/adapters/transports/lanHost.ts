// The page's bridge to the host's LAN room commands (desktop only).

import { invoke } from '@shell/index';

/** A room hosted by this computer. */
export interface HostInfo {
  /** "ws://{ip}:{port}", for other computers. */
  url: string;
  /** "ws://127.0.0.1:{port}", for this computer's own page. */
  localUrl: string;
  ip: string;
  port: number;
  room: string;
  needsCode: boolean;
}

/** A room found on the local network. */
export interface LanPeer {
  name: string;
  room: string;
  user: string;
  url: string;
  needsCode: boolean;
}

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
