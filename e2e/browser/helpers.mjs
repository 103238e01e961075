// Browser end-to-end tests: Debian's Chromium driven by playwright-core, against the page's
// browser build served from loopback. The whole helper API:
//
//   const site = await serveSite()     the browser build (built by ./run with the automation
//                                      handle) on http://127.0.0.1:<port>/; site.url, site.close()
//   const browser = await launch()     a fresh profile in a temporary folder; one context, so that
//                                      its pages share storage and broadcast channels as the tabs
//                                      of one browser do; browser.close() removes the profile
//   const page = await openPage(browser, site.url)
//                                      a new tab on the page, once the page's controller has
//                                      started (window.__kavrel.started()); page.errors lists the page's
//                                      uncaught errors and console errors
//   await waitFor(page, fn, arg, what) polls fn(arg) inside the page until it is truthy
//   const env = siteAndBrowser()       in a test file: the site and a browser, started before its
//                                      first test and ended after its last; env.site, env.browser
//
// Nothing leaves the machine: the site is on loopback, and Chromium runs without its background
// services, updates or sync.

import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KAVREL_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wasm': 'application/wasm',
  '.map': 'application/json',
};

/** Serves the folder named by KAVREL_SITE (what ./run built) on loopback, with the page entry as fallback. */
export async function serveSite(root = process.env.KAVREL_SITE) {
  if (!root || !existsSync(join(root, 'index.html'))) throw new Error('no browser build to serve (run e2e/browser/run)');
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Chromium with a fresh profile; the returned context's close() ends it and removes the profile. */
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'kavrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

export function siteAndBrowser() {
  const env = { site: null, browser: null };
  before(async () => {
    env.site = await serveSite();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
  });
  return env;
}

export async function openPage(browser, url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  await page.goto(url);
  await page.waitForFunction(() => typeof globalThis.__kavrel === 'object', null, { timeout: 30_000 });
  // What a test writes into the page's store must not race the first start, which writes the
  // user and the workspace itself.
  await page.evaluate(() => globalThis.__kavrel.started());
  return page;
}

export async function waitFor(page, fn, arg, what, timeout = 20_000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    const state = await page.evaluate(() => JSON.stringify(globalThis.__kavrel?.collab?.())).catch(() => '?');
    throw new Error(`timed out waiting for ${what}: ${e.message}; room: ${state}; page errors: ${page.errors.join(' | ')}`);
  }
}

// Runs in the page: opens its key-value database, lets `edit` read entries and returns what it
// writes, all in one transaction.
const KV_EDIT = async (edit, arg) => {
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
  const writes = await edit(get, arg);
  await new Promise((ok, fail) => {
    const tx = db.transaction('kv', 'readwrite');
    for (const [key, value] of Object.entries(writes)) tx.objectStore('kv').put(value, key);
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
};

/**
 * Changes the page's stored entries as the page itself would: `edit(get, arg)` runs in the page
 * and returns the entries to write, by key.
 */
export function editKv(page, edit, arg) {
  return page.evaluate(`(${KV_EDIT})(${edit}, ${JSON.stringify(arg)})`);
}
