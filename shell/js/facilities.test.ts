// The command names and argument shapes are the contract with the host's facilities.
import { appVersion, notify, openUrl, relaunch } from './app';
import { mockInvoke } from './ipc';
import { checkForUpdate, downloadAndInstall, type DownloadEvent } from './updater';
import {
  createWebviewWindow,
  focusWindow,
  isFullscreen,
  listWindows,
  setFullscreen,
  showWindow,
  unminimizeWindow,
} from './window';

describe('facility commands', () => {
  let shell: ReturnType<typeof mockInvoke> | null = null;
  afterEach(() => shell?.restore());

  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ['listWindows', () => listWindows(), 'window:list', {}],
    ['showWindow', () => showWindow('main'), 'window:show', { label: 'main' }],
    ['unminimizeWindow', () => unminimizeWindow('main'), 'window:unminimize', { label: 'main' }],
    ['focusWindow', () => focusWindow('popout-map'), 'window:set_focus', { label: 'popout-map' }],
    ['isFullscreen', () => isFullscreen('main'), 'window:is_fullscreen', { label: 'main' }],
    ['setFullscreen', () => setFullscreen('main', true), 'window:set_fullscreen', { label: 'main', value: true }],
    [
      'createWebviewWindow',
      () =>
        createWebviewWindow({
          label: 'popout-map',
          url: '/index.html?popout=1&view=map',
          title: 'Map',
          width: 1400,
          height: 880,
          minWidth: 900,
          minHeight: 600,
        }),
      'webview:create_window',
      {
        label: 'popout-map',
        url: '/index.html?popout=1&view=map',
        title: 'Map',
        width: 1400,
        height: 880,
        minWidth: 900,
        minHeight: 600,
      },
    ],
    ['appVersion', () => appVersion(), 'app:version', {}],
    ['notify', () => notify('Brief', 'Ready'), 'notification:notify', { title: 'Brief', body: 'Ready' }],
    ['openUrl', () => openUrl('https://example.org/'), 'opener:open_url', { url: 'https://example.org/' }],
    ['relaunch', () => relaunch(), 'process:restart', {}],
    ['checkForUpdate', () => checkForUpdate({ timeoutMs: 30000 }), 'updater:check', { timeoutMs: 30000 }],
  ];

  it.each(cases)('%s calls %s', async (_name, call, cmd, args) => {
    shell = mockInvoke({ [cmd]: () => null });
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it('checkForUpdate passes the release record through', async () => {
    shell = mockInvoke({ 'updater:check': () => ({ version: '0.2.8', notes: 'Fixes', date: '2025-01-02' }) });
    await expect(checkForUpdate()).resolves.toEqual({ version: '0.2.8', notes: 'Fixes', date: '2025-01-02' });
  });

  it('downloadAndInstall hears the progress of its own channel only, until it ends', async () => {
    const events: DownloadEvent[] = [];
    let channel = '';
    shell = mockInvoke({
      'updater:download_and_install': (args) => {
        channel = String(args['channel']);
        shell!.emit('updater://download/other', { event: 'Finished' });
        shell!.emit(channel, { event: 'Started', data: { contentLength: 100 } });
        shell!.emit(channel, { event: 'Progress', data: { chunkLength: 60 } });
        shell!.emit(channel, { event: 'Finished' });
        return null;
      },
    });
    await downloadAndInstall((e) => events.push(e));
    expect(shell.calls[0]).toEqual({ cmd: 'event:listen', args: { event: channel } });
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 60 } },
      { event: 'Finished' },
    ]);
    shell.emit(channel, { event: 'Finished' });
    expect(events).toHaveLength(3);
  });

  it('downloadAndInstall rejects with the host text', async () => {
    shell = mockInvoke({
      'updater:download_and_install': () => {
        throw 'signature mismatch';
      },
    });
    await expect(downloadAndInstall()).rejects.toBe('signature mismatch');
  });
});
