// Room keys and sealed frames. Every member derives the room's AES-GCM key and its access proof
// from the passphrase and room name on their own computer; only sealed frames and the proof
// ever leave it. Stateless: each call stands alone.

import { randomBytes, subtle } from './webCrypto';

/** PBKDF2 iterations of one derivation. */
export const ROUNDS = 600_000;

/** Mark and version of a sealed frame. */
export const PREFIX = 'e1.';

/**
 * Names this derivation and its version inside the salt. Every copy of the program must use the
 * same 12 characters, or no two members would derive the same key.
 */
export const SALT_LABEL = 'kavrel-room1';

const PASSPHRASE_SET = 'ABCDEFGHJKMNPQRSTVWXYZ23456789';

export interface RoomKeys {
  /** AES-256-GCM, not extractable, for encrypt and decrypt only. */
  readonly key: CryptoKey;
  /** 64 lower-case hex digits, compared by the LAN relay instead of the passphrase. */
  readonly proof: string;
}

const utf8 = new TextEncoder();
// Malformed sequences become U+FFFD rather than failing the open.
const fromUtf8 = new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });

export async function deriveRoomKeys(
  room: string,
  passphrase: string,
  rounds: number = ROUNDS,
): Promise<RoomKeys> {
  // The passphrase is taken as typed (no trim, no case folding); only its compatibility forms
  // are folded. The room name is forgiving about case and surrounding blanks.
  const password = utf8.encode(passphrase.normalize('NFKC'));
  const salt = utf8.encode(SALT_LABEL + room.trim().toLowerCase());
  const base = await subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);
  const bits = new Uint8Array(
    await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: rounds }, base, 512),
  );
  try {
    const key = await subtle.importKey('raw', bits.slice(0, 32), { name: 'AES-GCM', length: 256 }, false, [
      'encrypt',
      'decrypt',
    ]);
    return { key, proof: toHex(bits.subarray(32)) };
  } finally {
    bits.fill(0);
  }
}

/** 12 bytes of vector and 16 of tag around the ciphertext. */
const IV_BYTES = 12;
const TAG_BYTES = 16;
const base64Length = (bytes: number) => 4 * Math.ceil(bytes / 3);

/** The length of the frame that `seal` makes of a message of so many UTF-8 bytes. */
export function sealedLength(messageBytes: number): number {
  return PREFIX.length + base64Length(IV_BYTES) + 1 + base64Length(messageBytes + TAG_BYTES);
}

/** The most UTF-8 bytes a message may have for its sealed frame to be at most `frameLength`. */
export function longestSealable(frameLength: number): number {
  const groups = Math.floor((frameLength - PREFIX.length - base64Length(IV_BYTES) - 1) / 4);
  return Math.max(0, 3 * groups - TAG_BYTES);
}

export async function seal(key: CryptoKey, text: string): Promise<string> {
  const iv = randomBytes(12);
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, utf8.encode(text));
  return PREFIX + toBase64(iv) + '.' + toBase64(new Uint8Array(sealed));
}

/** The message of a frame sealed with `key`, or undefined for anything else. Never rejects. */
export async function open(key: CryptoKey, frame: string): Promise<string | undefined> {
  if (typeof frame !== 'string' || !frame.startsWith(PREFIX)) return undefined;
  const [ivText, bodyText] = frame.slice(PREFIX.length).split('.');
  if (!ivText || !bodyText) return undefined;
  const iv = fromBase64(ivText);
  const body = fromBase64(bodyText);
  if (iv === undefined || body === undefined) return undefined;
  try {
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, body);
    return fromUtf8.decode(plain);
  } catch {
    return undefined; // wrong key, or the frame was altered on the way
  }
}

export function newPassphrase(): string {
  const bytes = randomBytes(20);
  let out = '';
  for (let i = 0; i < bytes.length; i++) {
    if (i > 0 && i % 4 === 0) out += '-';
    out += PASSPHRASE_SET.charAt((bytes[i] ?? 0) % PASSPHRASE_SET.length);
  }
  return out;
}

function toHex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_VALUE = new Int8Array(128).fill(-1);
for (let i = 0; i < B64.length; i++) B64_VALUE[B64.charCodeAt(i)] = i;

function toBase64(bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out += B64[n >> 18]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]! + B64[n & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    out += B64[n >> 18]! + B64[(n >> 12) & 63]! + '==';
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    out += B64[n >> 18]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]! + '=';
  }
  return out;
}

/** Strict standard base64 with padding; undefined for anything else, non-canonical tails included. */
function fromBase64(text: string): Uint8Array<ArrayBuffer> | undefined {
  if (text.length % 4 !== 0) return undefined;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const digits = text.length - pad;
  const values = new Uint8Array(digits);
  for (let i = 0; i < digits; i++) {
    const code = text.charCodeAt(i);
    const v = code < 128 ? B64_VALUE[code]! : -1;
    if (v < 0) return undefined;
    values[i] = v;
  }
  const out = new Uint8Array((digits * 3) >> 2);
  let o = 0;
  let i = 0;
  for (; i + 3 < digits; i += 4) {
    const n = (values[i]! << 18) | (values[i + 1]! << 12) | (values[i + 2]! << 6) | values[i + 3]!;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  if (pad === 2) {
    if ((values[i + 1]! & 15) !== 0) return undefined;
    out[o++] = (values[i]! << 2) | (values[i + 1]! >> 4);
  } else if (pad === 1) {
    if ((values[i + 2]! & 3) !== 0) return undefined;
    const n = (values[i]! << 10) | (values[i + 1]! << 4) | (values[i + 2]! >> 2);
    out[o++] = n >> 8;
    out[o++] = n & 255;
  }
  return out;
}
