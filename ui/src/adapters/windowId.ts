// A tab's own id among the windows of the browser build, which all share one store and one
// label. The engine keeps sessionStorage per tab and across the tab's reloads, so a reloaded tab
// keeps its id. A duplicated tab (or one opened by the page) starts with a copy of the opener's
// sessionStorage, so the id is also held as a lock for the tab's life: a tab that finds its id
// held by another makes a new one.

export const WINDOW_ID_ENTRY = 'kavrel.window';
const LOCK_PREFIX = 'kavrel.window:';
const ID_LENGTH = 8;
const WELL_FORMED = /^[0-9a-z]{8}$/;

/** The parts of sessionStorage and of the engine's lock manager this needs. */
export interface TabStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
export interface TabLocks {
  request(
    name: string,
    options: { ifAvailable: true },
    callback: (lock: unknown) => Promise<void> | undefined,
  ): Promise<unknown>;
}

function readStored(storage: TabStorage | undefined): string | null {
  try {
    const id = storage?.getItem(WINDOW_ID_ENTRY) ?? null;
    return id !== null && WELL_FORMED.test(id) ? id : null;
  } catch {
    return null;
  }
}

function store(storage: TabStorage | undefined, id: string): void {
  try {
    storage?.setItem(WINDOW_ID_ENTRY, id);
  } catch {
    // Storage refused: this page load keeps the id, a reload makes another.
  }
}

/** Takes the id's lock and keeps it until the tab goes; false when another tab holds it. */
function hold(locks: TabLocks, id: string): Promise<boolean> {
  return new Promise((resolve) => {
    locks
      .request(LOCK_PREFIX + id, { ifAvailable: true }, (lock) => {
        resolve(lock !== null);
        return lock !== null ? new Promise<void>(() => {}) : undefined;
      })
      .catch(() => resolve(true));
  });
}

function freshId(newId: () => string): string {
  return newId().replace(/[^0-9a-z]/gi, '').toLowerCase().slice(0, ID_LENGTH).padEnd(ID_LENGTH, '0');
}

export async function tabWindowId(
  storage: TabStorage | undefined,
  locks: TabLocks | undefined,
  newId: () => string,
): Promise<string> {
  let id = readStored(storage) ?? freshId(newId);
  if (locks && !(await hold(locks, id))) {
    id = freshId(newId);
    await hold(locks, id);
  }
  store(storage, id);
  return id;
}

/** This tab's id, from the engine's own sessionStorage and lock manager where it has them. */
export function engineTabWindowId(): Promise<string> {
  let storage: TabStorage | undefined;
  try {
    storage = globalThis.sessionStorage;
  } catch {
    storage = undefined;
  }
  const locks = (globalThis.navigator as { locks?: TabLocks } | undefined)?.locks;
  return tabWindowId(storage, locks, () => crypto.randomUUID());
}
