// The one door to the engine's Web Crypto facility. The page and the tests under Node both find
// it on globalThis.crypto, so every caller runs the same code in either place.

export const subtle: SubtleCrypto = globalThis.crypto.subtle;

/** `length` bytes from the engine's secure random source. */
export function randomBytes(length: number): Uint8Array<ArrayBuffer> {
  return globalThis.crypto.getRandomValues(new Uint8Array(length));
}
