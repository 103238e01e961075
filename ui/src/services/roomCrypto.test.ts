import { createCipheriv, createDecipheriv, pbkdf2Sync } from 'node:crypto';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { PREFIX, ROUNDS, SALT_LABEL, deriveRoomKeys, newPassphrase, open, seal, type RoomKeys } from './roomCrypto';

// Few rounds keep the suite fast; the iteration count changes nothing else in the derivation.
const FAST = 1_000;
const derive = (room: string, passphrase: string) => deriveRoomKeys(room, passphrase, FAST);

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');
const unb64 = (text: string) => new Uint8Array(Buffer.from(text, 'base64'));

function pieces(frame: string): { iv: string; body: string } {
  const [iv, body] = frame.slice(PREFIX.length).split('.');
  return { iv: iv!, body: body! };
}

function flipByte(text: string, index: number): string {
  const bytes = unb64(text);
  const at = index < 0 ? bytes.length + index : index;
  bytes[at] = bytes[at]! ^ 0x01;
  return b64(bytes);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('deriveRoomKeys', () => {
  it('matches PBKDF2-HMAC-SHA-256 of the NFKC passphrase over label + trimmed, lower-cased room', async () => {
    // the label is a format constant: changing it cuts this copy off from every other one
    expect(SALT_LABEL).toBe('kavrel-room1');
    const bits = pbkdf2Sync(Buffer.from('Correct Horse', 'utf8'), Buffer.from('kavrel-room1ops désk', 'utf8'), FAST, 64, 'sha256');
    const keys = await derive('  Ops DÉSK \t', 'Correct Horse');
    expect(keys.proof).toBe(bits.subarray(32).toString('hex'));

    // the first half is the AES key: a frame sealed by Node's own AES-GCM opens, and ours opens there
    const iv = Buffer.alloc(12, 7);
    const cipher = createCipheriv('aes-256-gcm', bits.subarray(0, 32), iv);
    const ct = Buffer.concat([cipher.update('from node', 'utf8'), cipher.final(), cipher.getAuthTag()]);
    expect(await open(keys.key, `e1.${iv.toString('base64')}.${ct.toString('base64')}`)).toBe('from node');

    const frame = pieces(await seal(keys.key, 'from the page'));
    const sealed = Buffer.from(frame.body, 'base64');
    const decipher = createDecipheriv('aes-256-gcm', bits.subarray(0, 32), Buffer.from(frame.iv, 'base64'));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    expect(Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8')).toBe(
      'from the page',
    );

    // malformed UTF-8 in a sealed message opens with replacement characters, not a failure
    const bad = createCipheriv('aes-256-gcm', bits.subarray(0, 32), iv);
    const badCt = Buffer.concat([bad.update(Buffer.from([0xff, 0x41, 0xc3])), bad.final(), bad.getAuthTag()]);
    expect(await open(keys.key, `e1.${iv.toString('base64')}.${badCt.toString('base64')}`)).toBe('\ufffdA\ufffd');
  });

  // One full-cost derivation; slow machines under load need more than the default time limit.
  it('uses 600,000 rounds by default', { timeout: 60_000 }, async () => {
    expect(ROUNDS).toBe(600_000);
    const keys = await deriveRoomKeys('Room', 'pass');
    // pbkdf2Sync('pass', 'kavrel-room1room', 600000, 64, 'sha256'), second half
    expect(keys.proof).toBe('a9c4d4a55ff8101eb35e8dabfe9cf8d8f9034f3fbaa6b3f379767bc7e96d2024');
  });

  it('gives a non-extractable AES-256-GCM key for encrypt and decrypt only, and a 64-digit hex proof', async () => {
    const { key, proof } = await derive('room', 'pass');
    expect(proof).toMatch(/^[0-9a-f]{64}$/);
    expect(key.extractable).toBe(false);
    expect(key.algorithm).toEqual({ name: 'AES-GCM', length: 256 });
    expect([...key.usages].sort()).toEqual(['decrypt', 'encrypt']);
    await expect(crypto.subtle.exportKey('raw', key)).rejects.toThrow();
  });

  const base = ['Ops Room', 'Correct Horse'] as const;
  it.each<[string, string, string, boolean]>([
    ['room name in capitals with a trailing blank', 'OPS ROOM ', 'Correct Horse', true],
    ['room name with blanks at both ends', '\t ops room\n', 'Correct Horse', true],
    ['passphrase with a trailing blank', 'Ops Room', 'Correct Horse ', false],
    ['passphrase in capitals', 'Ops Room', 'CORRECT HORSE', false],
    ['another room', 'Ops Room 2', 'Correct Horse', false],
  ])('%s → same keys: %s', async (_name, room, passphrase, same) => {
    const a = await derive(...base);
    const b = await derive(room, passphrase);
    expect(b.proof === a.proof).toBe(same);
    const there = await open(b.key, await seal(a.key, 'note'));
    const back = await open(a.key, await seal(b.key, 'note'));
    expect([there, back]).toEqual(same ? ['note', 'note'] : [undefined, undefined]);
  });

  it.each<[string, string, string]>([
    ['full-width letters', 'ＲＯＯＭ－ｐａｓｓ１２', 'ROOM-pass12'],
    ['a ligature', 'ﬁnal ﬂag', 'final flag'],
    ['a composed and a decomposed accent', 'cafe\u0301', 'caf\u00e9'],
  ])('folds %s in the passphrase to NFKC', async (_name, typed, folded) => {
    const a = await derive('room', typed);
    const b = await derive('room', folded);
    expect(a.proof).toBe(b.proof);
    expect(await open(b.key, await seal(a.key, 'x'))).toBe('x');
  });
});

describe('seal and open', () => {
  let keys: RoomKeys;
  let other: RoomKeys;
  let frame: string;
  /** a frame whose body has padding and both "+" and "/", so that every alteration below bites */
  let rich: string;
  beforeAll(async () => {
    keys = await derive('room', 'pass');
    other = await derive('other room', 'pass');
    frame = await seal(keys.key, 'hello, room');
    do rich = await seal(keys.key, 'hello, room!');
    while (!/\+/.test(pieces(rich).body) || !/\//.test(pieces(rich).body));
    expect(await open(keys.key, rich)).toBe('hello, room!');
  });

  it('writes e1., a 16-character IV, a dot and ciphertext + tag in padded base64', async () => {
    const message = 'héllo \u{1f600}'; // 11 bytes of UTF-8
    const sealed = await seal(keys.key, message);
    expect(sealed).toMatch(/^e1\.[A-Za-z0-9+/]{16}\.[A-Za-z0-9+/]+={0,2}$/);
    const { iv, body } = pieces(sealed);
    expect(unb64(iv).length).toBe(12);
    expect(unb64(body).length).toBe(11 + 16);
    expect(body.length).toBe(36);
    expect(await open(keys.key, sealed)).toBe(message);
  });

  it('gives two different frames for one text, both opening to it', async () => {
    const a = await seal(keys.key, 'same');
    const b = await seal(keys.key, 'same');
    expect(a).not.toBe(b);
    expect(pieces(a).iv).not.toBe(pieces(b).iv);
    expect(await Promise.all([open(keys.key, a), open(keys.key, b)])).toEqual(['same', 'same']);
  });

  it.each(['', '\ufeffstarts with a byte-order mark', 'x'.repeat(100_000), '{"type":"ops","ops":[]}'])(
    'round-trips %#',
    async (message) => {
      expect(await open(keys.key, await seal(keys.key, message))).toBe(message);
    },
  );

  it('ignores pieces after the second', async () => {
    expect(await open(keys.key, `${frame}.extra`)).toBe('hello, room');
    expect(await open(keys.key, `${frame}.`)).toBe('hello, room');
    expect(await open(keys.key, `${frame}.a.b`)).toBe('hello, room');
  });

  const altered: [string, (f: string) => string][] = [
    ['a frame without the mark', (f) => f.slice(PREFIX.length)],
    ['the mark in capitals', (f) => 'E1.' + f.slice(PREFIX.length)],
    ['plain text', () => '{"type":"hello","room":"room"}'],
    ['only the mark', () => 'e1.'],
    ['the mark and one more dot', () => 'e1..'],
    ['no ciphertext piece', (f) => `e1.${pieces(f).iv}`],
    ['an empty IV piece', (f) => `e1..${pieces(f).body}`],
    ['an empty ciphertext piece', (f) => `e1.${pieces(f).iv}.`],
    ['one byte of the ciphertext changed', (f) => `e1.${pieces(f).iv}.${flipByte(pieces(f).body, 0)}`],
    ['one byte of the tag changed', (f) => `e1.${pieces(f).iv}.${flipByte(pieces(f).body, -1)}`],
    ['one byte of the IV changed', (f) => `e1.${flipByte(pieces(f).iv, 3)}.${pieces(f).body}`],
    ['the tag cut off', (f) => `e1.${pieces(f).iv}.${b64(unb64(pieces(f).body).subarray(0, -16))}`],
    ['pieces that are not base64', () => 'e1.!!!!!!!!!!!!!!!!.????????'],
    // each of these a lenient decoder would still read to the right bytes
    ['a blank inside the ciphertext', (f) => `e1.${pieces(f).iv}.${pieces(f).body.slice(0, 8)} ${pieces(f).body.slice(8)}`],
    ['a line break inside the IV', (f) => `e1.${pieces(f).iv.slice(0, 4)}\n${pieces(f).iv.slice(4)}.${pieces(f).body}`],
    ['padding removed', (f) => `e1.${pieces(f).iv}.${pieces(f).body.replace(/=+$/, '')}`],
    ['padding added to the IV', (f) => `e1.${pieces(f).iv}====.${pieces(f).body}`],
    ['the URL-safe alphabet', (f) => `e1.${pieces(f).iv}.${pieces(f).body.replace(/\+/g, '-').replace(/\//g, '_')}`],
    ['a non-canonical last digit', (f) => `e1.${pieces(f).iv}.${nonCanonical(pieces(f).body)}`],
  ];

  // "hello, room!" is 12 bytes, so ciphertext + tag is 28 and its base64 ends in "==". The char
  // before the padding carries four spare bits, which a canonical encoder leaves zero.
  function nonCanonical(body: string): string {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const last = body.charAt(body.length - 3);
    return body.slice(0, -3) + alphabet.charAt(alphabet.indexOf(last) | 1) + '==';
  }

  it.each(altered)('gives nothing for %s', async (_name, alter) => {
    const changed = alter(rich);
    expect(changed).not.toBe(rich);
    expect(await open(keys.key, changed)).toBeUndefined();
  });

  it("gives nothing for another room's frame and never rejects on odd input", async () => {
    expect(await open(other.key, frame)).toBeUndefined();
    expect(await open(keys.key, await seal(other.key, 'theirs'))).toBeUndefined();
    for (const odd of [undefined, null, 42, {}, ''])
      await expect(open(keys.key, odd as unknown as string)).resolves.toBeUndefined();
  });
});

describe('newPassphrase', () => {
  const SET = 'ABCDEFGHJKMNPQRSTVWXYZ23456789';

  it('has five groups of four characters of the set', () => {
    const drawn = new Set<string>();
    for (let i = 0; i < 200; i++) {
      const p = newPassphrase();
      expect(p).toHaveLength(24);
      // dashes at positions 5, 10, 15 and 20, counting from 1
      expect([...p].flatMap((ch, at) => (ch === '-' ? [at + 1] : []))).toEqual([5, 10, 15, 20]);
      for (const ch of p.replace(/-/g, '')) expect(SET).toContain(ch);
      drawn.add(p);
    }
    expect(drawn.size).toBe(200);
  });

  it('maps each of 20 random bytes modulo 30 onto the set, in order', () => {
    const bytes = [0, 1, 2, 3, 8, 9, 10, 11, 14, 15, 16, 17, 21, 22, 29, 30, 59, 255, 240, 239];
    const spy = vi.spyOn(globalThis.crypto, 'getRandomValues').mockImplementation((array) => {
      (array as Uint8Array).set(bytes);
      return array;
    });
    expect(newPassphrase()).toBe('ABCD-JKMN-RSTV-Z29A-9SA9');
    expect((spy.mock.calls[0]?.[0] as Uint8Array).length).toBe(20);
  });
});
