// @vitest-environment jsdom
import { act } from 'react';
import { useApp } from '../app/store';
import { newVessel } from '../services/sources/ais';
import ApiKeysDialog, { type SecretActions } from './ApiKeysDialog';
import { ShipLine } from './ShipLine';
import { domFixture, waitFor } from './testDom';

const dom = domFixture();
const byTestId = dom.byTestId;

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
  setter?.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function fakeSecrets(initial: Record<string, string>, fail?: string) {
  const values = new Map(Object.entries(initial));
  const actions: SecretActions = {
    setSecret: vi.fn(async (name: string, value: string) => {
      if (fail) throw new Error(fail);
      values.set(name, value.trim());
      useApp.set({ secretsVersion: useApp.get().secretsVersion + 1 });
    }),
    deleteSecret: vi.fn(async (name: string) => {
      values.delete(name);
      useApp.set({ secretsVersion: useApp.get().secretsVersion + 1 });
    }),
    storedSecrets: async (names) => names.filter((n) => values.has(n)),
  };
  return { values, actions };
}

describe('ShipLine', () => {
  it('shows the state, detail, message count and vessels held; Retry only after a failure', () => {
    const retry = vi.fn();
    act(() => dom.root.render(<ShipLine actions={{ retry }} secrets={fakeSecrets({}).actions} />));
    expect(byTestId('ship-state')?.textContent).toBe('off');
    expect(byTestId('ship-retry')).toBeNull();
    act(() =>
      useApp.set({
        shipStatus: { state: 'open', detail: '6 areas', messages: 12345 },
        ships: [newVessel('000000001'), newVessel('000000002')],
      }),
    );
    expect(byTestId('ship-status')?.textContent).toBe('open: 6 areas');
    expect(byTestId('ship-messages')?.textContent).toBe(`${(12345).toLocaleString()} messages`);
    expect(byTestId('ship-vessels')?.textContent).toBe('2 vessels');
    act(() => useApp.set({ shipStatus: { state: 'error', detail: 'Stream ended', messages: 0 } }));
    act(() => (byTestId('ship-retry') as HTMLButtonElement).click());
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('opens the API keys dialog from the line', async () => {
    act(() => dom.root.render(<ShipLine actions={{ retry: vi.fn() }} secrets={fakeSecrets({}).actions} />));
    act(() => useApp.set({ shipStatus: { state: 'no-key', detail: 'Add a key', messages: 0 } }));
    act(() => (byTestId('api-keys-button') as HTMLButtonElement).click());
    const dialog = await waitFor(() => byTestId('api-keys'));
    expect(dialog.querySelector('h2')?.textContent).toBe('API keys');
    act(() => (dialog.querySelector('button[aria-label=Close]') as HTMLButtonElement).click());
    expect(byTestId('api-keys')).toBeNull();
  });
});

describe('ApiKeysDialog', () => {

  const row = (name: string) => byTestId(`key-${name}`) as HTMLElement;
  const rowState = (name: string) => row(name).querySelector('[data-testid=key-state]')?.textContent;
  const button = (name: string, text: string) =>
    [...row(name).querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

  it('lists every key with its label and state, and never shows a stored value', async () => {
    const { actions } = fakeSecrets({ 'supabase.anonKey': 'secret-anon-value' });
    act(() => dom.root.render(<ApiKeysDialog onClose={() => {}} actions={actions} />));
    await waitFor(() => byTestId('key-aisstream.key'));
    expect(row('aisstream.key').querySelector('label')?.textContent).toBe('aisstream.io API key');
    expect(row('supabase.anonKey').querySelector('label')?.textContent).toBe('Supabase anon key');
    expect([rowState('aisstream.key'), rowState('supabase.anonKey')]).toEqual(['not set', 'stored']);
    expect(dom.host.innerHTML).not.toContain('secret-anon-value');
    expect(button('aisstream.key', 'Delete')).toBeUndefined();
  });

  it('saves, replaces and deletes through the controller, clearing the field', async () => {
    const { values, actions } = fakeSecrets({});
    act(() => dom.root.render(<ApiKeysDialog onClose={() => {}} actions={actions} />));
    await waitFor(() => byTestId('key-aisstream.key'));
    const input = row('aisstream.key').querySelector('input') as HTMLInputElement;
    expect(input.type).toBe('password');
    expect(button('aisstream.key', 'Save')?.disabled).toBe(true);
    act(() => type(input, '  first-key  '));
    await act(async () => button('aisstream.key', 'Save')?.click());
    await waitFor(() => rowState('aisstream.key') === 'stored');
    expect(values.get('aisstream.key')).toBe('first-key');
    expect(input.value).toBe('');

    act(() => type(input, 'second-key'));
    await act(async () => button('aisstream.key', 'Replace')?.click());
    expect(actions.setSecret).toHaveBeenLastCalledWith('aisstream.key', 'second-key');

    await act(async () => button('aisstream.key', 'Delete')?.click());
    await waitFor(() => rowState('aisstream.key') === 'not set');
    expect(actions.deleteSecret).toHaveBeenCalledWith('aisstream.key');
    expect(values.has('aisstream.key')).toBe(false);
  });

  it('keeps the typed value and says why when saving fails', async () => {
    const { actions } = fakeSecrets({}, 'no Secret Service is available');
    act(() => dom.root.render(<ApiKeysDialog onClose={() => {}} actions={actions} />));
    await waitFor(() => byTestId('key-aisstream.key'));
    const input = row('aisstream.key').querySelector('input') as HTMLInputElement;
    act(() => type(input, 'k'));
    await act(async () => button('aisstream.key', 'Save')?.click());
    expect(useApp.get().toast).toMatchObject({ kind: 'error', text: 'no Secret Service is available' });
    expect(input.value).toBe('k');
    expect(rowState('aisstream.key')).toBe('not set');
  });
});
