// Sizes as the engine lays them out: the collaboration panel within 900 px and 94% of the window,
// border and padding included; a passphrase field that shows a whole generated passphrase and
// its placeholder; and a team button whose width holds while a member's attempts come and go.

import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { test } from 'node:test';
import { openPage, siteAndBrowser, waitFor } from './helpers.mjs';

const env = siteAndBrowser();

async function openPanel(page) {
  await page.click('[data-testid=team-button]');
  await page.waitForSelector('[data-testid=collab-panel]');
}

test('the panel is at most 900 px and 94% of the window wide, and the passphrase field shows a whole passphrase', async () => {
  const page = await openPage(env.browser, env.site.url);
  await openPanel(page);
  const panelWidth = () => page.locator('[data-testid=collab-panel]').evaluate((el) => el.getBoundingClientRect().width);
  for (const [window, widest] of [
    [1600, 900],
    [800, 800 * 0.94],
  ]) {
    await page.setViewportSize({ width: window, height: 900 });
    const width = await panelWidth();
    assert.ok(width <= widest + 0.5, `a ${window} px window: the panel is ${width} px`);
    assert.ok(width >= widest - 1, `a ${window} px window: the panel is only ${width} px`);
  }

  // What the field's text takes in its own font, against the room the field gives it.
  const fits = () =>
    page.locator('input[name=passphrase]').evaluate((input) => {
      const style = getComputedStyle(input);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const shown = input.value || input.placeholder;
      return { shown, need: ctx.measureText(shown).width, room };
    });
  for (const window of [1600, 800]) {
    await page.setViewportSize({ width: window, height: 900 });
    await page.fill('input[name=passphrase]', '');
    const empty = await fits();
    assert.equal(empty.shown, 'Generated when you start');
    assert.ok(empty.need <= empty.room, `placeholder in a ${window} px window: ${JSON.stringify(empty)}`);
    for (let i = 0; i < 5; i++) {
      await page.getByRole('button', { name: 'Generate', exact: true }).click();
      const code = await fits();
      assert.match(code.shown, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){4}$/);
      assert.ok(code.need <= code.room, `passphrase in a ${window} px window: ${JSON.stringify(code)}`);
    }
  }
  assert.deepEqual(page.errors, []);
});

test('the team button keeps its width while a member tries a host again and again', async () => {
  // A loopback port that was free a moment ago: nothing answers there.
  const port = await new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const address = `ws://127.0.0.1:${port}`;
  const page = await openPage(env.browser, env.site.url);
  await page.evaluate(() => {
    globalThis.seenWidths = [];
    const status = document.querySelector('[data-testid=team-status]');
    const button = document.querySelector('[data-testid=team-button]');
    const note = () => globalThis.seenWidths.push([status.textContent, button.getBoundingClientRect().width]);
    note();
    new MutationObserver(note).observe(status, { subtree: true, childList: true, characterData: true });
  });
  await openPanel(page);
  await page.check('input[value=lan-join]');
  await page.fill('input[name=joinUrl]', address);
  await page.fill('input[name=passphrase]', 'any passphrase at all');
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  // Attempts after 1 and 2 s: the third one starts about 3 s after the first failed.
  await waitFor(
    page,
    (a) => globalThis.seenWidths.filter(([text]) => text === `connecting · ${a}`).length >= 3,
    address,
    'three attempts',
    60_000,
  );
  const seen = await page.evaluate(() => globalThis.seenWidths);
  const texts = new Set(seen.map(([text]) => text));
  assert.ok(texts.has('off'), [...texts].join(' | '));
  assert.ok(texts.has(`error · cannot reach ${address}`), [...texts].join(' | '));
  assert.deepEqual([...new Set(seen.map(([, width]) => width))], [seen[0][1]], JSON.stringify(seen));
  assert.equal(await page.locator('[data-testid=team-status]').getAttribute('title'), (await page.locator('[data-testid=team-status]').textContent()));
});
