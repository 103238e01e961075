// Entry of the desktop end-to-end tests; `run` starts it on a private X display.
// Usage: node main.mjs <program>
// Every *.test.mjs file beside this one is a part of the suite (harness.mjs says how to write one).
import { readdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { runAll } from './harness.mjs';
import { programProfile } from './lib.mjs';

const program = process.argv[2];
if (!program) {
  console.error('usage: node main.mjs <program>');
  process.exit(2);
}
globalThis.e2eProfile = programProfile(resolve(program));

const here = dirname(fileURLToPath(import.meta.url));
for (const file of readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort()) {
  await import(pathToFileURL(resolve(here, file)).href);
}
process.exit((await runAll()) ? 0 : 1);
