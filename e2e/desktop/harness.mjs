// A minimal test harness: files register tests (and optional set-up and clean-up around
// them); main.mjs runs them one after another and prints the summary.
const files = [];
let current = null;

export function describe(name, body) {
  current = { name, tests: [], before: [], after: [] };
  files.push(current);
  body();
  current = null;
}

export function test(name, fn, timeoutMs = 90000) {
  current.tests.push({ name, fn, timeoutMs });
}
export function before(fn) {
  current.before.push(fn);
}
export function after(fn) {
  current.after.push(fn);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    }),
  ]);
}

// E2E_ONLY=<text> runs only the groups whose name contains the text.
export async function runAll() {
  let passed = 0;
  let failed = 0;
  const only = process.env.E2E_ONLY;
  for (const group of files.filter((g) => !only || g.name.includes(only))) {
    let setupError = null;
    for (const fn of group.before) {
      try {
        await withTimeout(Promise.resolve().then(fn), 120000, `${group.name}: set-up`);
      } catch (e) {
        setupError = e;
        break;
      }
    }
    for (const t of group.tests) {
      const label = `${group.name} > ${t.name}`;
      try {
        if (setupError) throw setupError;
        await withTimeout(Promise.resolve().then(t.fn), t.timeoutMs, label);
        passed++;
        console.log(`ok    ${label}`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${label}\n      ${String(e?.stack ?? e).split('\n').join('\n      ')}`);
      }
    }
    for (const fn of group.after) {
      try {
        await withTimeout(Promise.resolve().then(fn), 60000, `${group.name}: clean-up`);
      } catch (e) {
        console.log(`      (clean-up of ${group.name} failed: ${e?.message ?? e})`);
      }
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}
