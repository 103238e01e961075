// The real pieces rooms are built from, for the composition root.

import { BroadcastTransport, knock, lanHost, LanTransport, relayHello, SealedTransport, SupabaseTransport } from '../adapters/transports';
import { CollabSession } from '../services/collab';
import { deriveRoomKeys, newPassphrase } from '../services/roomCrypto';
import type { CollabKit } from './collab';

export const defaultCollabKit: CollabKit = {
  session: (room, identity, kv, clock, newId) => new CollabSession(room, identity, kv, clock, newId),
  deriveKeys: (room, passphrase) => deriveRoomKeys(room, passphrase),
  newPassphrase,
  sealed: (inner, key, greeting) => new SealedTransport(inner, key, greeting),
  lan: (url, firstFrame) => new LanTransport(url, firstFrame),
  broadcast: (channelId, firstFrame) => new BroadcastTransport(channelId, firstFrame),
  supabase: (url, anonKey, channelId, firstFrame) => new SupabaseTransport(url, anonKey, channelId, firstFrame),
  relayHello,
  knock,
  lanHost,
};
