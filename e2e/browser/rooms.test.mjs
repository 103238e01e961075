// Two tabs of the browser build in one "local" room: each one's notes reach the other over the
// engine's broadcast channel, sealed with the room key, and both end with the same collections.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { editKv, openPage, siteAndBrowser, waitFor } from './helpers.mjs';

const env = siteAndBrowser();

/** Puts the active user's workspace into a local room, as the panel would save it. */
function joinLocalRoom(page, room, code) {
  return editKv(
    page,
    async (get, [room, code]) => {
      const user = await get('user:active');
      // A first start stores no workspace until something changes; the defaults fill the rest.
      return { [`workspace:${user}`]: { ...(await get(`workspace:${user}`)), collab: { mode: 'local', room, code, joinUrl: '' } } };
    },
    [room, code],
  );
}

const keys = (rows) => rows.map((r) => r._key).sort();

const ROOM = 'Harbour watch';
const PASSPHRASE = 'KMNP-QRST-VWXY-Z234-5678';
let first;

test('two tabs in one local room exchange notes and converge', async () => {
  first = await openPage(env.browser, env.site.url);
  await joinLocalRoom(first, ROOM, PASSPHRASE);
  await first.reload();
  await first.waitForFunction(() => typeof globalThis.__kavrel === 'object');
  const second = await openPage(env.browser, env.site.url);
  // Each tab derives the room key (600,000 PBKDF2 rounds) before it joins.
  for (const page of [first, second]) await waitFor(page, () => globalThis.__kavrel.collab().status === 'open', null, 'room open', 60_000);

  await first.evaluate(() => globalThis.__kavrel.addAnnotation({ kind: 'country', iso3: 'FRA' }, 'from the first tab', ['port']));
  await waitFor(second, () => globalThis.__kavrel.docs('annotations').length === 1, null, 'the note in the second tab');
  await second.evaluate(() => globalThis.__kavrel.addComment({ kind: 'country', iso3: 'FRA' }, 'seen, from the second', []));
  await waitFor(first, () => globalThis.__kavrel.docs('comments').length === 1, null, 'the comment in the first tab');

  const [a, b] = await Promise.all(
    [first, second].map((p) => p.evaluate(() => ({ notes: globalThis.__kavrel.docs('annotations'), comments: globalThis.__kavrel.docs('comments') }))),
  );
  assert.deepEqual(keys(a.notes), keys(b.notes));
  assert.deepEqual(keys(a.comments), keys(b.comments));
  assert.equal(b.notes[0].text, 'from the first tab');
  assert.equal(a.comments[0].text, 'seen, from the second');

  // What the tabs keep of the room in IndexedDB is ciphertext, sealed with the local data key.
  const readRaw = () =>
    first.evaluate(async () => {
      const db = await new Promise((ok, fail) => {
        const req = indexedDB.open('kavrel', 1);
        req.onsuccess = () => ok(req.result);
        req.onerror = () => fail(req.error);
      });
      const raw = await new Promise((ok, fail) => {
        const r = db.transaction('kv').objectStore('kv').get('collab:Harbour watch');
        r.onsuccess = () => ok(r.result);
        r.onerror = () => fail(r.error);
      });
      db.close();
      return raw;
    });
  let raw = await readRaw();
  for (let i = 0; i < 100 && typeof raw !== 'string'; i++) {
    await new Promise((r) => setTimeout(r, 100));
    raw = await readRaw();
  }
  assert.match(raw, /^e1\./);
  assert.ok(!raw.includes('from the first tab'));
  assert.deepEqual([...first.errors, ...second.errors], []);
});

test('what travels between the tabs is sealed', async () => {
  const spy = await openPage(env.browser, env.site.url);
  // Listens on the room's channel as any script of the origin could: the name is cut from the
  // access proof, derived here as every member derives it.
  await spy.evaluate(
    async ([room, passphrase]) => {
      const utf8 = new TextEncoder();
      const base = await crypto.subtle.importKey('raw', utf8.encode(passphrase.normalize('NFKC')), 'PBKDF2', false, ['deriveBits']);
      const salt = utf8.encode('kavrel-room1' + room.trim().toLowerCase());
      const bits = new Uint8Array(await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600_000 }, base, 512));
      const proof = Array.from(bits.subarray(32), (b) => b.toString(16).padStart(2, '0')).join('');
      globalThis.__heard = [];
      const channel = new BroadcastChannel('kavrel-collab:' + proof.slice(0, 24));
      channel.onmessage = (e) => globalThis.__heard.push(e.data);
    },
    [ROOM, PASSPHRASE],
  );
  await first.evaluate(() => globalThis.__kavrel.addAnnotation({ kind: 'country', iso3: 'DEU' }, 'a plainly secret note', []));
  await waitFor(spy, () => globalThis.__heard.some((f) => f.startsWith('e1.')), null, 'a frame on the channel');
  const heard = await spy.evaluate(() => globalThis.__heard);
  for (const frame of heard) {
    assert.ok(frame === '{"type":"knock"}' || /^e1\.[A-Za-z0-9+/=]{16}\.[A-Za-z0-9+/=]+$/.test(frame), frame.slice(0, 80));
    assert.ok(!frame.includes('secret'));
  }
});
