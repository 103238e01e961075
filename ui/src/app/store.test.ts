import { createAppStore, ERROR_TOAST_MS, initialState, TOAST_MS } from './store';

describe('the application store', () => {
  it('starts with the values the feeds and the room expect', () => {
    const s = initialState();
    expect(s).toMatchObject({
      desktop: false,
      ships: [],
      shipStatus: { state: 'off', detail: '', messages: 0 },
      shipProfiles: {},
      secretsVersion: 0,
      selected: null,
      intel: null,
      collab: { status: 'off', peers: [], identity: null, version: 0 },
      panel: 'none',
      layers: { peers: true },
    });
    expect(s.mapLayers.layers['ships']).toBe(false);
  });

  it('set merges and has notified every subscriber when it returns', () => {
    const store = createAppStore();
    const seen: Array<[number, number]> = [];
    store.subscribe((s, prev) => seen.push([prev.secretsVersion, s.secretsVersion]));
    store.set({ secretsVersion: 1 });
    expect(seen).toEqual([[0, 1]]);
    expect(store.get().panel).toBe('none');
    expect(store.get().secretsVersion).toBe(1);
  });

  describe('toast', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it.each([
      ['info', TOAST_MS],
      ['ok', TOAST_MS],
      ['error', ERROR_TOAST_MS],
    ] as const)('a toast of kind %s stays %i ms', (kind, ms) => {
      const store = createAppStore();
      store.toast('Saved', kind);
      expect(store.get().toast).toMatchObject({ text: 'Saved', kind });
      vi.advanceTimersByTime(ms - 1);
      expect(store.get().toast).not.toBeNull();
      vi.advanceTimersByTime(1);
      expect(store.get().toast).toBeNull();
    });

    it('defaults to "info", and a later toast replaces the first with its own full time', () => {
      const store = createAppStore();
      store.toast('first');
      expect(store.get().toast?.kind).toBe('info');
      vi.advanceTimersByTime(3000);
      store.toast('Set the Supabase URL and anon key first.', 'error');
      vi.advanceTimersByTime(1000);
      expect(store.get().toast?.text).toBe('Set the Supabase URL and anon key first.');
      vi.advanceTimersByTime(ERROR_TOAST_MS - 1000);
      expect(store.get().toast).toBeNull();
    });
  });
});
