// Room transports: the LAN relay's WebSocket, the engine's broadcast channel between windows, the
// hosted broadcast service, and the sealing wrapper every room puts around one of them.

export { relayHello, knock, broadcastChannelName, hostedChannelName } from './frames';
export { SealedTransport } from './sealed';
export { LanTransport, retryDelayMs, type SocketFactory, type SocketLike } from './lan';
export { BroadcastTransport, type ChannelFactory, type ChannelLike } from './broadcast';
export { SupabaseTransport, CLIENT_MISSING, type SupabaseTransportOptions } from './supabase';
export { lanHost, DISCOVER_TIMEOUT_MS, type HostInfo, type LanPeer } from './lanHost';
export { MemoryHub, MemoryTransport, memoryPair } from './memory';
