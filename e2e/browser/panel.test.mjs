// Rooms started from the collaboration panel of the browser build: two people in one local room
// see each other in "People in the room" and each other's notes; a third with another
// passphrase for the same room name is in a room of its own.
//
// The three tabs share one browser profile, as tabs do, so each is given a user of its own
// before it starts: tabs of one user are one replica and ignore each other's presence.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, siteAndBrowser, waitFor } from './helpers.mjs';
import { nextUser, node, notes, people, startFromPanel } from './panelSteps.mjs';

const env = siteAndBrowser();


test('two people in one local room see each other and each other\'s notes; another passphrase is another room', async () => {
  const ann = await openPage(env.browser, env.site.url);
  await nextUser(ann, { id: 'b0b0b0b0-0000-4000-8000-000000000002', name: 'Bea', color: '#22aa88' });
  const bea = await openPage(env.browser, env.site.url);
  await nextUser(bea, { id: 'c0c0c0c0-0000-4000-8000-000000000003', name: 'Cem', color: '#dd8822' });
  const cem = await openPage(env.browser, env.site.url);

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
