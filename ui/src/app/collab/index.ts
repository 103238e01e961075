// The controller's collaboration section: a room's lifecycle (room.ts), the store's mirror of its
// session (mirror.ts), and the shared collections the views read and write through it (shared.ts).

export type { CollabKit, HostInfo, LanHostPort, LanPeer, RoomSession } from './kit';
export { MAX_WINDOW_ID, OFFLINE_NODE, OFFLINE_ROOM, memberNode, offlineNode } from './members';
export { CollabRoom, DISCOVER_TIMEOUT_MS, NEEDS_DESKTOP, NEEDS_JOIN_URL, NEEDS_SUPABASE, type CollabRoomDeps } from './room';
export {
  SHARED_MODEL_PREFIX,
  SharedDocs,
  sharedModelId,
  type Annotation,
  type AnnotationTarget,
  type Comment,
  type SharedModelEntry,
  type SharedReport,
  type SharedReportEntry,
} from './shared';
