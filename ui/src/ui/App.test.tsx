// @vitest-environment jsdom
import { act } from 'react';
import { useApp } from '../app/store';
import type { PageActions } from './actions';
import { App } from './App';
import { StatusChip } from './StatusChip';
import { domFixture, waitFor } from './testDom';

const dom = domFixture();
const byTestId = dom.byTestId;

// An application with no room and no secrets: these tests look at the frame around the views.
const page: PageActions = {
  collab: {
    startCollab: vi.fn(async () => {}),
    stopCollab: vi.fn(async () => {}),
    discoverLan: vi.fn(async () => []),
    sharedModelEntries: () => [],
    sharedReportEntries: () => [],
    deleteDoc: vi.fn(async () => {}),
    updateSettings: vi.fn(async () => {}),
    select: vi.fn(),
    newPassphrase: () => 'AAAA-AAAA-AAAA-AAAA-AAAA',
  },
  secrets: { setSecret: vi.fn(async () => {}), deleteSecret: vi.fn(async () => {}), storedSecrets: async () => [] },
  ships: { retry: vi.fn() },
};

describe('App', () => {
  it('the team button opens the collaboration panel, loaded on demand; its close button shuts it', async () => {
    act(() => dom.root.render(<App page={page} />));
    expect(byTestId('app')).not.toBeNull();
    expect(byTestId('team-button')?.textContent).toContain('off');
    expect(byTestId('collab-panel')).toBeNull();

    act(() => (byTestId('team-button') as HTMLButtonElement).click());
    expect(useApp.get().panel).toBe('collab');
    const panel = await waitFor(() => byTestId('collab-panel'));
    expect(panel.querySelector('h2')?.textContent).toBe('Collaboration');

    act(() => (panel.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click());
    expect(useApp.get().panel).toBe('none');
    expect(byTestId('collab-panel')).toBeNull();
  });

  it('the ship line shows the feed status and switches the ship layer', () => {
    act(() => dom.root.render(<App page={page} />));
    expect(byTestId('ship-status')?.textContent).toBe('off');
    act(() => useApp.set({ shipStatus: { state: 'no-key', detail: 'Add a free AISStream API key in Settings → API keys.', messages: 0 } }));
    expect(byTestId('ship-status')?.textContent).toBe('no-key: Add a free AISStream API key in Settings → API keys.');

    const box = byTestId('ship-layer') as HTMLInputElement;
    expect(box.checked).toBe(false);
    act(() => box.click());
    expect(useApp.get().mapLayers.layers['ships']).toBe(true);
    expect((byTestId('ship-layer') as HTMLInputElement).checked).toBe(true);
  });

  it('the team button shows the room status with its detail and how many others are in', () => {
    act(() => dom.root.render(<App page={page} />));
    const peer = { node: 'n', user: 'Bo', color: '#0f0', selected: null, at: 0 };
    act(() => useApp.set({ collab: { status: 'error', detail: 'bad room code', peers: [peer, { ...peer, node: 'm' }], identity: null, version: 3 } }));
    expect(byTestId('team-button')?.querySelector('.team-status')?.textContent).toBe('error · bad room code');
    expect(byTestId('team-count')?.textContent).toBe('2');
  });

  it('shows the toast', () => {
    act(() => dom.root.render(<App page={page} />));
    act(() => useApp.set({ toast: { id: 1, text: 'Report shared with the room', kind: 'ok' } }));
    expect(byTestId('toast')?.textContent).toBe('Report shared with the room');
  });
});

describe('StatusChip', () => {
  it.each([
    ['normal', '●', 'Normal'],
    ['watch', '▲', 'Watch'],
    ['warning', '◆', 'Warning'],
  ] as const)('compact %s shows only %s with the word as tooltip', (level, glyph, word) => {
    act(() => dom.root.render(<StatusChip level={level} compact />));
    const chip = dom.host.querySelector('span')!;
    expect(chip.textContent).toBe(glyph);
    expect(chip.title).toBe(word);
    act(() => dom.root.render(<StatusChip level={level} />));
    expect(dom.host.querySelector('span')!.textContent).toBe(`${glyph} ${word}`);
  });
});
