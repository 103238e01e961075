// The plain first frames and the channel names. Everything else a room carries is sealed; these
// few are plain because they are read before (or without) the room key.

/** The LAN relay's access check: exactly `type` then `code`, since the relay reads them in turn. */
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
