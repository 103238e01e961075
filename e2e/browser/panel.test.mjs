// Rooms started from the collaboration panel of the browser build: two people in one local room
// see each other in "People in the room" and each other's notes; a third with another
// passphrase for the same room name is in a room of its own.
//
// The three tabs share one browser profile, as tabs do, so each is given a user of its own
// before it starts: tabs of one user are one replica and ignore each other's presence.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage, serveSite, waitFor } from './helpers.mjs';

let site;
let browser;
before(async () => {
  site = await serveSite();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

/** Adds a user to the profile's list and makes them the one the next tab starts as. */
async function nextUser(page, user) {
  await page.evaluate(async (user) => {
    const db = await new Promise((ok, fail) => {
      const req = indexedDB.open('kavrel', 1);
      req.onsuccess = () => ok(req.result);
      req.onerror = () => fail(req.error);
    });
    const get = (key) =>
      new Promise((ok, fail) => {
        const r = db.transaction('kv').objectStore('kv').get(key);
        r.onsuccess = () => ok(r.result);
        r.onerror = () => fail(r.error);
      });
    const users = (await get('users')) ?? [];
    await new Promise((ok, fail) => {
      const tx = db.transaction('kv', 'readwrite');
      tx.objectStore('kv').put([...users, user], 'users');
      tx.objectStore('kv').put(user.id, 'user:active');
      tx.oncomplete = ok;
      tx.onerror = () => fail(tx.error);
    });
    db.close();
  }, user);
}

/** Opens the panel, fills the room's fields as a person would, and presses Start. */
async function startFromPanel(page, room, passphrase) {
  await page.click('[data-testid=team-button]');
  await page.waitForSelector('[data-testid=collab-panel]');
  assert.equal(await page.locator('input[name=collab-mode]:checked').getAttribute('value'), 'local');
  assert.equal(await page.locator('input[value=lan-host]').isDisabled(), true);
  await page.fill('input[name=room]', room);
  await page.fill('input[name=passphrase]', passphrase);
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  // Each tab derives the room key (600,000 PBKDF2 rounds) before it joins.
  await waitFor(page, () => globalThis.__kavrel.collab().status === 'open', null, 'room open', 60_000);
}

const people = (page) => page.locator('[data-testid=people-card] .person').allTextContents();
const node = (page) => page.evaluate(() => globalThis.__kavrel.collab().identity.node);
const notes = (page) => page.evaluate(() => globalThis.__kavrel.docs('annotations').map((r) => r.text));

test('two people in one local room see each other and each other\'s notes; another passphrase is another room', async () => {
  const ann = await openPage(browser, site.url);
  await nextUser(ann, { id: 'b0b0b0b0-0000-4000-8000-000000000002', name: 'Bea', color: '#22aa88' });
  const bea = await openPage(browser, site.url);
  await nextUser(bea, { id: 'c0c0c0c0-0000-4000-8000-000000000003', name: 'Cem', color: '#dd8822' });
  const cem = await openPage(browser, site.url);

  await startFromPanel(ann, 'Ops desk', 'lantern harbour 7');
  await startFromPanel(bea, 'Ops desk', 'lantern harbour 7');
  await startFromPanel(cem, 'Ops desk', 'another passphrase');

  const [annNode, beaNode, cemNode] = await Promise.all([ann, bea, cem].map(node));
  assert.equal(new Set([annNode, beaNode, cemNode]).size, 3);
  await waitFor(ann, (n) => globalThis.__kavrel.collab().peers.some((p) => p.node === n), beaNode, 'Bea in Ann\'s room');
  await waitFor(bea, (n) => globalThis.__kavrel.collab().peers.some((p) => p.node === n), annNode, 'Ann in Bea\'s room');
  assert.deepEqual(await people(ann), ['Analyst (you)', 'Bea']);
  assert.deepEqual(await people(bea), ['Bea (you)', 'Analyst']);

  await ann.evaluate(() => globalThis.__kavrel.addAnnotation({ kind: 'country', iso3: 'NOR' }, 'Ferry traffic halted', ['ports']));
  await waitFor(bea, () => globalThis.__kavrel.docs('annotations').some((r) => r.text === 'Ferry traffic halted'), null, 'Ann\'s note with Bea', 2_000);

  // Presence goes out every 15 s and on each change; by now Cem would have heard the others.
  await new Promise((r) => setTimeout(r, 2_000));
  assert.deepEqual(await people(cem), ['Cem (you)']);
  assert.ok(!(await notes(cem)).includes('Ferry traffic halted'));
  for (const page of [ann, bea]) {
    const peers = await page.evaluate(() => globalThis.__kavrel.collab().peers.map((p) => p.node));
    assert.ok(!peers.includes(cemNode), `Cem in another's room: ${peers}`);
  }
  assert.deepEqual([...ann.errors, ...bea.errors, ...cem.errors], []);
});
