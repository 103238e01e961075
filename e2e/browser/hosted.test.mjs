// A room over the hosted channel, started from the panel of the browser build, against the
// loopback stand-in of the hosted realtime service: the URL typed into the panel and the key
// saved in the API keys dialog are all it takes, and the service sees only the channel named
// from the passphrase.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openPage, siteAndBrowser, waitFor } from './helpers.mjs';
import { nextUser, node, people, startFromPanel } from './panelSteps.mjs';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');
const ANON_KEY = 'anon-key-for-the-loopback-fake';

// The stand-in is written in TypeScript beside the transports; it is compiled here with the
// page's own esbuild, and its one package import pointed at the page's copy.
async function loadFake() {
  const { transform } = await import(pathToFileURL(join(ui, 'node_modules/esbuild/lib/main.js')).href);
  const source = readFileSync(join(ui, 'src/adapters/transports/testing/realtimeFake.ts'), 'utf8');
  const { code } = await transform(source, { loader: 'ts', format: 'esm', target: 'node20' });
  const ws = pathToFileURL(join(ui, 'node_modules/ws/wrapper.mjs')).href;
  const dir = mkdtempSync(join(tmpdir(), 'kavrel-fake-'));
  const file = join(dir, 'realtimeFake.mjs');
  writeFileSync(file, code.replace(/from ["']ws["']/g, `from ${JSON.stringify(ws)}`));
  try {
    return (await import(pathToFileURL(file).href)).RealtimeFake;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

let fake;
before(async () => {
  const RealtimeFake = await loadFake();
  fake = await RealtimeFake.start(ANON_KEY);
});
after(async () => {
  await fake?.stop();
});
const env = siteAndBrowser();

async function saveAnonKey(page) {
  await page.click('[data-testid=api-keys-button]');
  const row = page.locator('[data-testid="key-supabase.anonKey"]');
  await row.locator('input').fill(ANON_KEY);
  await row.getByRole('button', { name: 'Save' }).click();
  await waitFor(page, () => document.querySelector('[data-testid="key-supabase.anonKey"] [data-testid=key-state]')?.textContent === 'stored', null, 'the key stored');
  await page.locator('[data-testid=api-keys] button[aria-label=Close]').click();
}

test('two people meet over the hosted channel from the panel', async () => {
  const ann = await openPage(env.browser, env.site.url);
  await nextUser(ann, { id: 'd0d0d0d0-0000-4000-8000-000000000004', name: 'Dag', color: '#3366ff' });
  const dag = await openPage(env.browser, env.site.url);

  for (const page of [ann, dag]) {
    await saveAnonKey(page);
    await startFromPanel(page, 'Night shift', 'quiet orbit 42', 'supabase', async (p) => {
      assert.match(await p.locator('[data-testid=room-card]').textContent(), /Uses Supabase Realtime broadcast on a channel named from the passphrase/);
      await p.fill('input[name=supabaseUrl]', fake.url);
    });
    assert.equal(await page.evaluate(() => globalThis.__kavrel.collab().detail), 'Supabase Realtime');
  }

  const dagNode = await node(dag);
  await waitFor(ann, (n) => globalThis.__kavrel.collab().peers.some((p) => p.node === n), dagNode, 'Dag in the room');
  assert.deepEqual(await people(ann), ['Analyst (you)', 'Dag']);
  await ann.evaluate(() => globalThis.__kavrel.addAnnotation({ kind: 'country', iso3: 'EST' }, 'Cable fault reported', []));
  await waitFor(dag, () => globalThis.__kavrel.docs('annotations').some((r) => r.text === 'Cable fault reported'), null, 'the note over the hosted channel');

  const topics = [...new Set(fake.joins.map((j) => j.topic))];
  assert.equal(topics.length, 1, `topics: ${topics}`);
  assert.match(topics[0], /^realtime:kavrel:[0-9a-f]{24}$/);
  assert.deepEqual(fake.apiKeys.filter((k) => k !== ANON_KEY), []);
  assert.deepEqual([...ann.errors, ...dag.errors], []);
});
