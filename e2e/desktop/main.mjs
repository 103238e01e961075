// Entry of the desktop end-to-end tests; `run` starts it on a private X display.
// Usage: node main.mjs <program>
import { resolve } from 'node:path';
import { runAll } from './harness.mjs';
import { programProfile } from './lib.mjs';

const program = process.argv[2];
if (!program) {
  console.error('usage: node main.mjs <program>');
  process.exit(2);
}
globalThis.e2eProfile = programProfile(resolve(program));

await import('./window.test.mjs');
await import('./webdriver.test.mjs');
await import('./page.test.mjs');
await import('./privacy.test.mjs');
process.exit((await runAll()) ? 0 : 1);
