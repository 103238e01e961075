import { tabWindowId, WINDOW_ID_ENTRY, type TabLocks, type TabStorage } from './windowId';

/** The engine's lock manager of one origin: a lock stays held until its tab goes. */
function lockManager() {
  const held = new Set<string>();
  const locks: TabLocks = {
    async request(name, _options, callback) {
      if (held.has(name)) return callback(null);
      held.add(name);
      return callback({ name });
    },
  };
  return { locks, closeTab: (id: string) => held.delete(`kavrel.window:${id}`) };
}

function tabStorage(init: Record<string, string> = {}) {
  const map = new Map(Object.entries(init));
  const storage: TabStorage = {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
  };
  return { storage, copy: () => tabStorage(Object.fromEntries(map)) };
}

const denied = (): never => {
  throw new Error('denied');
};
const refusing: TabStorage = { getItem: denied, setItem: denied };

let n = 0;
const newId = () => `${(++n).toString(16).padStart(8, '0')}-aaaa-4bbb-8ccc-dddddddddddd`;

describe('a tab of the browser build keeps its own window id', () => {
  it('a reload keeps it; a duplicated tab, which starts with a copy of its storage, makes its own', async () => {
    const { locks, closeTab } = lockManager();
    const first = tabStorage();
    const id = await tabWindowId(first.storage, locks, newId);
    expect(id).toMatch(/^[0-9a-z]{8}$/);

    const duplicate = first.copy();
    const other = await tabWindowId(duplicate.storage, locks, newId);
    expect(other).not.toBe(id);
    expect(duplicate.storage.getItem(WINDOW_ID_ENTRY)).toBe(other);

    closeTab(id); // the reload ends the old page, and its lock with it
    expect(await tabWindowId(first.storage, locks, newId)).toBe(id);
  });

  it.each([
    ['no lock manager', tabStorage({ [WINDOW_ID_ENTRY]: 'abcd1234' }).storage, undefined, 'abcd1234'],
    ['a stored id of another form', tabStorage({ [WINDOW_ID_ENTRY]: 'x'.repeat(400) }).storage, undefined, null],
    ['storage that throws', refusing, undefined, null],
  ])('%s', async (_name, storage: TabStorage, locks: TabLocks | undefined, expected: string | null) => {
    const id = await tabWindowId(storage, locks, newId);
    expect(id).toMatch(/^[0-9a-z]{8}$/);
    if (expected !== null) expect(id).toBe(expected);
  });
});
