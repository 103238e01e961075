// The plain first frames and the channel names. Everything else a room carries is sealed; these
// few are plain because they are read before (or without) the room key.

/**
 * The LAN relay's access check. The relay reads the connection's first message whole (up to 4 KiB)
 * as JSON and looks `type` and `code` up by name, so key order and other keys do not matter to
 * it; only these two are sent, since the frame goes out before the room key protects anything.
 */
export function relayHello(proof: string): string {
  return JSON.stringify({ type: 'hello', code: proof });
}

/** First frame where there is no access check; members drop it, since it neither opens nor errs. */
export function knock(): string {
  return JSON.stringify({ type: 'knock' });
}

/** The engine's broadcast channel between windows of this computer. */
export function broadcastChannelName(channelId: string): string {
  return `kavrel-collab:${channelId}`;
}

/** The hosted channel; the id is cut from the access proof, so the service never learns the room. */
export function hostedChannelName(channelId: string): string {
  return `kavrel:${channelId}`;
}
