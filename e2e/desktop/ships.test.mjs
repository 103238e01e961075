// Ship tracking end to end: the real program against a stand-in AIS stream service of the
// test's own, reached under the real stream host name inside private namespaces.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from './harness.mjs';
import { start } from './lib.mjs';

const profile = globalThis.e2eProfile;
const here = fileURLToPath(new URL('.', import.meta.url));

if (!profile.smoke) {
  describe('ships', () => {
    test('a stored key and the ship layer bring the stream to "open" in every window, and off again', async (t) => {
      const logFile = join(t.dir, 'ships.log');
      const proc = start('unshare', ['--net', '--mount', '--propagation', 'private', '--', 'sh', join(here, 'ships', 'netns.sh'), profile.program, t.dir],
        process.env, logFile);
      t.log(`ships (${logFile})`, logFile);
      t.defer(() => proc.stop());
      const { code, signal } = await proc.exited;
      if (code !== 0) throw new Error(`the ship test ended with ${code ?? signal}`);
    }, { timeoutMs: 180000 });
  });
}
