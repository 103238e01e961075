// Steps of the tests that go through the collaboration panel, as a person would.

import assert from 'node:assert/strict';
import { editKv, waitFor } from './helpers.mjs';

export const people = (page) => page.locator('[data-testid=people-card] .person').allTextContents();
export const node = (page) => page.evaluate(() => globalThis.__kavrel.collab().identity.node);
export const notes = (page) => page.evaluate(() => globalThis.__kavrel.docs('annotations').map((r) => r.text));

/** Adds a user to the profile's list and makes them the one the next tab starts as. */
export function nextUser(page, user) {
  return editKv(page, async (get, user) => ({ users: [...((await get('users')) ?? []), user], 'user:active': user.id }), user);
}

/** Opens the panel, fills the room's fields as a person would, and presses Start. */
export async function startFromPanel(page, room, passphrase, mode = 'local', fill = async () => {}) {
  await page.click('[data-testid=team-button]');
  await page.waitForSelector('[data-testid=collab-panel]');
  // The browser build starts on "local" and offers no hosting.
  assert.equal(await page.locator('input[name=collab-mode]:checked').getAttribute('value'), 'local');
  assert.equal(await page.locator('input[value=lan-host]').isDisabled(), true);
  if (mode !== 'local') await page.check(`input[value=${mode}]`);
  await fill(page);
  await page.fill('input[name=room]', room);
  await page.fill('input[name=passphrase]', passphrase);
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  // Each tab derives the room key (600,000 PBKDF2 rounds) before it joins.
  await waitFor(page, () => globalThis.__kavrel.collab().status === 'open', null, 'room open', 60_000);
}
