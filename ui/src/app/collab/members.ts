// Who a window is in a room: its replica id, made of the install's node, the user and the window.

import type { KvStore } from '../../services/ports';

export const OFFLINE_ROOM = 'private';
export const OFFLINE_NODE = 'local';
/** Keeps every replica id well inside the 64 characters a stamp's node may have. */
export const MAX_WINDOW_ID = 32;
const NODE_KEY = 'node';

/**
 * A room member's replica id: the install's node, the user, and the window. Two windows of one
 * user are two replicas, each greeting the other and breaking ties of equal times the same way.
 */
export function memberNode(installNode: string, userId: string, windowId: string): string {
  return `${installNode}-${userId.slice(0, 4)}-${windowId.slice(0, MAX_WINDOW_ID)}`;
}

/** The offline room's replica id of one window; every window of the program keeps that room. */
export function offlineNode(windowId: string): string {
  return `${OFFLINE_NODE}-${windowId.slice(0, MAX_WINDOW_ID)}`;
}

/** The install's node id, made and stored the first time a room starts. */
export async function installNode(kv: KvStore, newId: () => string): Promise<string> {
  let node = await kv.get<string>(NODE_KEY);
  if (!node) {
    node = newId().slice(0, 12);
    await kv.set(NODE_KEY, node);
  }
  return node;
}
