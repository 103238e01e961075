// @vitest-environment jsdom
import { act } from 'react';
import { MemoryKv } from '../adapters/kv';
import { BrowserSecretStore } from '../adapters/secrets';
import type { LanPeer } from '../app/collab';
import { recordingKit } from '../app/collabDoubles';
import { Controller, DEFAULT_COLLAB } from '../app/controller';
import { appStore, useApp } from '../app/store';
import { BALANCED_MODEL } from '../domain/risk/models';
import type { CollabMode } from '../domain/workspace';
import CollabPanel from './CollabPanel';
import { domFixture } from './testDom';
import { aisNative } from '../adapters/ais';

const dom = domFixture();

async function open(opts: { desktop?: boolean; mode?: CollabMode; discover?: () => Promise<LanPeer[]> } = {}) {
  const kv = new MemoryKv();
  await kv.set('users', [{ id: 'me-1', name: 'Ann', color: '#e91e63' }]);
  await kv.set('workspace:me-1', {
    userId: 'me-1',
    settings: { modelId: 'balanced', supabaseUrl: 'https://old.supabase.co' },
    models: [],
    collab: { ...DEFAULT_COLLAB, mode: opts.mode ?? 'off', code: 'saved-pw', joinUrl: 'ws://10.1.1.1:9' },
  });
  const rec = recordingKit(opts.discover ? { discover: vi.fn(opts.discover) } : {});
  const runScoring = vi.fn();
  const controller = new Controller({
    store: appStore,
    desktop: opts.desktop ?? false,
    popout: false,
    label: 'main',
    makeSecrets: () => new BrowserSecretStore(),
    openKv: async () => kv,
    http: { request: () => Promise.reject(new Error('no network in tests')) },
    collabKit: rec.kit,
    ais: aisNative,
    runScoring,
  });
  await controller.start();
  const start = vi.spyOn(controller, 'startCollab').mockResolvedValue();
  const stop = vi.spyOn(controller, 'stopCollab').mockResolvedValue();
  await act(async () => dom.root.render(<CollabPanel controller={controller} />));
  return { controller, rec, start, stop, runScoring };
}

const q = <T extends Element = HTMLElement>(sel: string) => dom.host.querySelector<T & HTMLElement>(sel);
const card = (id: string) => q(`[data-testid="${id}"]`)!;
const buttons = (within: Element = dom.host) => [...within.querySelectorAll('button')];
const button = (label: string, within: Element = dom.host) => buttons(within).find((b) => b.textContent === label);
const input = (name: string) => q<HTMLInputElement>(`input[name="${name}"]`);

function type(el: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function choose(mode: CollabMode) {
  act(() => q<HTMLInputElement>(`input[value="${mode}"]`)!.click());
}

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const country = (iso3: string, name: string) => ({ iso3, name, lat: 0, lon: 0 });

describe('CollabPanel head and frame', () => {
  it('shows the status with its detail, and closes from the button or the scrim only', async () => {
    await open();
    act(() => useApp.set({ panel: 'collab', collab: { ...useApp.get().collab, status: 'error', detail: 'bad room code' } }));
    expect(q('[data-testid="collab-status"]')!.textContent).toBe('error · bad room code');
    const { detail: _shown, ...rest } = useApp.get().collab;
    act(() => useApp.set({ collab: { ...rest, status: 'open' } }));
    expect(q('[data-testid="collab-status"]')!.textContent).toBe('open');

    act(() => q('[data-testid="collab-panel"]')!.click());
    expect(useApp.get().panel).toBe('collab');
    act(() => q('[data-testid="collab-scrim"]')!.click());
    expect(useApp.get().panel).toBe('none');
    useApp.set({ panel: 'collab' });
    act(() => q('button[aria-label="Close"]')!.click());
    expect(useApp.get().panel).toBe('none');
  });
});

describe('CollabPanel room card', () => {
  it.each([
    [false, 'off', 'local', 'Host a room on this network (desktop app)', true],
    [true, 'off', 'lan-host', 'Host a room on this network', false],
    [true, 'supabase', 'supabase', 'Host a room on this network', false],
  ] as const)('desktop %s, stored mode %s: starts on %s; hosting reads "%s"', async (desktop, mode, initial, hostLabel, disabled) => {
    await open({ desktop, mode });
    const labels = [...dom.host.querySelectorAll('label.choice')].map((l) => l.textContent);
    expect(labels).toEqual([hostLabel, 'Join a room on this network', 'Between windows on this computer', 'Cloud sync (your Supabase project)']);
    expect(q<HTMLInputElement>('input[value="lan-host"]')!.disabled).toBe(disabled);
    expect(q<HTMLInputElement>('input[name="collab-mode"]:checked')!.value).toBe(initial);
  });

  it('the passphrase field: no autocompletion or spell checking; "Generate" makes a new passphrase', async () => {
    await open();
    const pw = input('passphrase')!;
    expect(pw.value).toBe('saved-pw');
    expect(pw.placeholder).toBe('Generated when you start');
    expect(pw.getAttribute('autocomplete')).toBe('off');
    expect(pw.getAttribute('spellcheck')).toBe('false');
    const generate = button('Generate')!;
    expect(generate.title).toBe('Make a strong passphrase for a new room');
    act(() => generate.click());
    expect(input('passphrase')!.value).toMatch(/^[A-Z2-9]{4}(-[A-Z2-9]{4}){4}$/);
  });

  it('shows the host address for joining only, and the project URL and hosted note for the hosted channel only', async () => {
    const { runScoring } = await open({ desktop: true });
    const sealing = () => [...dom.host.querySelectorAll('.note')].some((n) => n.textContent!.startsWith('🔒 End-to-end encrypted'));
    const hosted = () => [...dom.host.querySelectorAll('.note')].some((n) => n.textContent!.startsWith('Uses Supabase Realtime'));
    expect([input('joinUrl'), input('supabaseUrl'), hosted(), sealing()]).toEqual([null, null, false, true]);

    choose('lan-join');
    expect(input('joinUrl')!.value).toBe('ws://10.1.1.1:9');
    expect(input('joinUrl')!.placeholder).toMatch(/^ws:\/\/192\.168\.\d+\.\d+:\d+$/);
    expect([input('supabaseUrl'), hosted(), sealing()]).toEqual([null, false, true]);

    choose('supabase');
    expect(input('joinUrl')).toBeNull();
    expect(input('supabaseUrl')!.value).toBe('https://old.supabase.co');
    expect([hosted(), sealing()]).toEqual([true, true]);
    type(input('supabaseUrl')!, 'https://new.supabase.co');
    await settle();
    expect(useApp.get().workspace!.settings.supabaseUrl).toBe('https://new.supabase.co');
    expect(input('supabaseUrl')!.value).toBe('https://new.supabase.co');
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(runScoring).not.toHaveBeenCalled();
  });

  it('"Start" passes the four fields; a running room offers "Reconnect" and "Leave room"', async () => {
    const { start, stop } = await open();
    expect(button('Leave room')).toBeUndefined();
    type(input('room')!, 'ops');
    type(input('passphrase')!, '');
    act(() => button('Start')!.click());
    expect(start).toHaveBeenCalledWith('local', 'ops', '', 'ws://10.1.1.1:9');

    act(() => useApp.set({ workspace: { ...useApp.get().workspace!, collab: { ...DEFAULT_COLLAB, mode: 'local' } } }));
    expect(button('Start')).toBeUndefined();
    act(() => button('Reconnect')!.click());
    expect(start).toHaveBeenCalledTimes(2);
    act(() => button('Leave room')!.click());
    expect(stop).toHaveBeenCalledTimes(1);
    const appear = q('[data-testid="appear-as"]')!;
    expect(appear.textContent).toBe('You appear as Ann. Switch profile from the top bar.');
    expect(appear.querySelector('b')!.textContent).toBe('Ann');
  });
});

describe('CollabPanel found rooms', () => {
  const found: LanPeer[] = [
    { name: 'a', room: 'ops', user: 'Bo', url: 'ws://192.168.1.9:4000', needsCode: true },
    { name: 'b', room: 'legacy', user: 'Cy', url: 'ws://192.168.1.10:4000', needsCode: false },
  ];

  it('scans when joining is shown in the desktop program, lists the rooms, and "Use" fills the fields', async () => {
    let answer!: (peers: LanPeer[]) => void;
    const { rec } = await open({ desktop: true, mode: 'lan-join', discover: () => new Promise((r) => (answer = r)) });
    expect(rec.lanHost.discover).toHaveBeenCalledTimes(1);
    const list = card('found-rooms');
    expect(list.textContent).toContain('Rooms found on this network (mDNS)');
    expect(button('Scanning…', list)!.disabled).toBe(true);
    expect(list.textContent).not.toContain('No rooms found');
    await act(async () => answer(found));
    const rows = [...list.querySelectorAll('.found-room')];
    expect(rows.map((r) => r.querySelector('span')!.textContent)).toEqual([
      'ops hosted by Bo · ws://192.168.1.9:4000 · encrypted, needs the passphrase',
      'legacy hosted by Cy · ws://192.168.1.10:4000 · older copy, not encrypted',
    ]);
    expect(rows[0]!.querySelector('b')!.textContent).toBe('ops');
    act(() => button('Use', rows[1])!.click());
    expect([input('joinUrl')!.value, input('room')!.value]).toEqual(['ws://192.168.1.10:4000', 'legacy']);
    expect(button('Scan again', list)!.disabled).toBe(false);
  });

  it('a failed scan keeps the list and allows another; an empty one says so', async () => {
    const results: Array<() => Promise<LanPeer[]>> = [async () => found, () => Promise.reject('avahi gone'), async () => []];
    await open({ desktop: true, mode: 'lan-join', discover: () => results.shift()!() });
    await settle();
    const list = card('found-rooms');
    act(() => button('Scan again', list)!.click());
    await settle();
    expect(list.querySelectorAll('.found-room')).toHaveLength(2);
    expect(button('Scan again', list)!.disabled).toBe(false);
    act(() => button('Scan again', list)!.click());
    await settle();
    expect(list.querySelectorAll('.found-room')).toHaveLength(0);
    expect(list.textContent).toContain(
      'No rooms found. Ask the host for their address, or check that both computers are on the same network.',
    );
  });

  it('switching to joining starts a scan; the browser build never scans', async () => {
    const desk = await open({ desktop: true });
    expect(desk.rec.lanHost.discover).not.toHaveBeenCalled();
    choose('lan-join');
    expect(desk.rec.lanHost.discover).toHaveBeenCalledTimes(1);
    dom.remount();
    const web = await open({ desktop: false });
    choose('lan-join');
    expect(q('[data-testid="found-rooms"]')).toBeNull();
    expect(web.rec.lanHost.discover).not.toHaveBeenCalled();
  });
});

describe('CollabPanel people', () => {
  it('lists the user first, then each member with their open country as a link', async () => {
    const { controller } = await open();
    const people = card('people-card');
    expect(people.textContent).toBe('People in the roomAnn (you)Nobody else yet.');
    act(() =>
      useApp.set({
        selected: 'NOR',
        profiles: { NOR: { iso3: 'NOR', name: 'Norway', lat: 0, lon: 0 }, FIN: { iso3: 'FIN', name: 'Finland', lat: 0, lon: 0 } },
        collab: {
          ...useApp.get().collab,
          peers: [
            { node: 'n1', user: 'Bo', color: '#00ff00', selected: 'FIN', at: 0 },
            { node: 'n2', user: 'Cy', color: '#888', selected: null, at: 0 },
          ],
        },
      }),
    );
    const lines = [...people.querySelectorAll('.person')];
    expect(lines.map((l) => l.textContent)).toEqual(['Ann (you) · Norway', 'Bo · Finland', 'Cy']);
    expect(lines.map((l) => (l.querySelector('.dot') as HTMLElement).style.background)).toEqual([
      'rgb(233, 30, 99)',
      'rgb(0, 255, 0)',
      'rgb(136, 136, 136)',
    ]);
    expect(people.textContent).not.toContain('Nobody else yet.');
    const select = vi.spyOn(controller, 'select');
    act(() => lines[1]!.querySelector('a')!.click());
    expect(select).toHaveBeenCalledWith('FIN');
    expect(useApp.get().selected).toBe('FIN');
  });

  it('names a country only by its own entry, offering no link otherwise, and paints a dot only in a colour', async () => {
    await open();
    const people = card('people-card');
    act(() =>
      useApp.set({
        profiles: { FIN: { iso3: 'FIN', name: 'Finland', lat: 0, lon: 0 } },
        collab: {
          ...useApp.get().collab,
          peers: [
            { node: 'n1', user: 'Bo', color: 'url("https://tracker.example/track.png")', selected: 'constructor', at: 0 },
            { node: 'n2', user: 'Cy', color: 'red;background-image:url(https://tracker.example/t.png)', selected: '__proto__', at: 0 },
          ],
        },
      }),
    );
    const lines = [...people.querySelectorAll('.person')].slice(1);
    expect(lines.map((l) => l.textContent)).toEqual(['Bo · constructor', 'Cy · __proto__']);
    expect(lines.map((l) => l.querySelector('a'))).toEqual([null, null]);
    const styles = lines.map((l) => l.querySelector('.dot')!.getAttribute('style'));
    expect(styles).toEqual(['background-color: rgb(136, 136, 136);', 'background-color: rgb(136, 136, 136);']);
  });
});

describe('CollabPanel shared models and reports', () => {
  it('lists shared models; "Use" picks the shared id and scores again', async () => {
    const { controller, runScoring } = await open();
    expect(card('models-card').textContent).toContain('Share a model from Settings → Model tuning.');
    await act(() => controller.shareModel({ ...BALANCED_MODEL, id: 'calm', name: 'Calm' }));
    const models = card('models-card');
    expect(models.querySelector('.row span')!.textContent).toBe('Calm by Ann');
    act(() => button('Use', models)!.click());
    await settle();
    expect(useApp.get().workspace!.settings.modelId).toBe('shared:calm');
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(runScoring).toHaveBeenCalledWith(expect.objectContaining({ id: 'shared:calm' }));
  });

  it('lists reports newest first with chip, link, author and age; only the author may delete', async () => {
    const { controller } = await open();
    act(() => useApp.set({ profiles: { FIN: country('FIN', 'Finland'), NOR: country('NOR', 'Norway') } }));
    expect(card('reports-card').textContent).toContain('Use the share button in a country brief to post its assessment here.');
    controller.docs('reports');
    await settle();
    const session = controller.collab.session!;
    const base = { score: 50, summary: '', authorName: 'Bo', author: 'bo-2' };
    const old = new Date(Date.now() - 3 * 3_600_000).toISOString();
    act(() => {
      session.put('reports', 'r1', { ...base, id: 'r1', iso3: 'FIN', title: 'Finland: Moderate (30)', level: 'normal', createdAt: old });
      session.put('reports', 'r2', {
        ...base,
        id: 'r2',
        iso3: 'NOR',
        title: 'Norway: High (70)',
        level: 'warning',
        summary: 'Strike called',
        author: 'me-1',
        authorName: 'Ann',
        createdAt: new Date().toISOString(),
      });
    });
    const reports = [...card('reports-card').querySelectorAll('.report')];
    expect(reports.map((r) => r.querySelector('a')!.textContent)).toEqual(['Norway: High (70)', 'Finland: Moderate (30)']);
    expect(reports[0]!.querySelector('.chip')!.textContent).toBe('◆');
    expect(reports.map((r) => r.querySelector('.muted')!.textContent)).toEqual(['by Ann · just now', 'by Bo · 3 h ago']);
    expect(reports[0]!.querySelector('.summary')!.textContent).toBe('Strike called');
    expect(reports.map((r) => button('Delete', r) !== undefined)).toEqual([true, false]);

    useApp.set({ panel: 'collab' });
    act(() => reports[1]!.querySelector('a')!.click());
    expect(useApp.get()).toMatchObject({ selected: 'FIN', panel: 'none' });

    await act(async () => button('Delete', reports[0])!.click());
    await settle();
    expect([...card('reports-card').querySelectorAll('.report a')].map((a) => a.textContent)).toEqual(['Finland: Moderate (30)']);
  });

  it('a report on a code that names no known country shows its title as plain text, selecting nothing', async () => {
    const { controller } = await open();
    act(() => useApp.set({ profiles: { FIN: country('FIN', 'Finland') } }));
    controller.docs('reports');
    await settle();
    const select = vi.spyOn(controller, 'select');
    const base = { score: 50, summary: '', level: 'normal', authorName: 'Bo', author: 'bo-2', createdAt: new Date().toISOString() };
    act(() => {
      controller.collab.session!.put('reports', 'r1', { ...base, id: 'r1', iso3: 'FIN', title: 'Finland: Moderate (30)' });
      controller.collab.session!.put('reports', 'r2', { ...base, id: 'r2', iso3: 'Look at this', title: 'Look at this' });
      controller.collab.session!.put('reports', 'r3', { ...base, id: 'r3', iso3: 'constructor', title: 'Prototype' });
    });
    const reports = [...card('reports-card').querySelectorAll('.report')];
    const titles = (r: Element) => r.querySelector('.row')!.children[1]!;
    expect(reports.map((r) => [titles(r).tagName, titles(r).textContent])).toEqual(
      expect.arrayContaining([
        ['A', 'Finland: Moderate (30)'],
        ['SPAN', 'Look at this'],
        ['SPAN', 'Prototype'],
      ]),
    );
    useApp.set({ panel: 'collab' });
    for (const r of reports) act(() => (titles(r) as HTMLElement).click());
    expect(select.mock.calls).toEqual([['FIN']]);
    expect(useApp.get().selected).toBe('FIN');
  });
});
