import { mockInvoke, type MockShell } from '@shell/index';
import { aisNative, readAisStatus } from './ais';

let shell: MockShell | null = null;
afterEach(() => {
  shell?.restore();
  shell = null;
});

describe('aisNative', () => {
  it('starts and stops the relay with the host commands, passing the host text on failure', async () => {
    shell = mockInvoke({
      ais_start: (args) => {
        if ((args['boxes'] as unknown[]).length === 0) throw 'Between 1 and 50 bounding boxes are needed';
        return null;
      },
      ais_stop: () => null,
    });
    const box: [[number, number], [number, number]] = [
      [22, 47.5],
      [30.6, 60.5],
    ];
    await aisNative.start(' key ', [box]);
    await expect(aisNative.start('key', [])).rejects.toBe('Between 1 and 50 bounding boxes are needed');
    await aisNative.stop();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['ais_start', { key: ' key ', boxes: [box] }],
      ['ais_start', { key: 'key', boxes: [] }],
      ['ais_stop', {}],
    ]);
  });

  it('hands on batches as text and statuses as records until unlistened', async () => {
    shell = mockInvoke({});
    const batches: string[] = [];
    const statuses: unknown[] = [];
    const off = await aisNative.listen(
      (b) => batches.push(b),
      (s) => statuses.push(s),
    );
    shell.emit('ais://batch', '[{"MessageType":"PositionReport"}]');
    shell.emit('ais://batch', { not: 'text' });
    shell.emit('ais://status', { state: 'open', detail: '6 areas', messages: 3 });
    off();
    shell.emit('ais://batch', '[]');
    shell.emit('ais://status', { state: 'closed', detail: 'Stopped', messages: 3 });
    expect(batches).toEqual(['[{"MessageType":"PositionReport"}]']);
    expect(statuses).toEqual([{ state: 'open', detail: '6 areas', messages: 3 }]);
  });

  it('keeps no half subscription when the second event is refused', async () => {
    shell = mockInvoke({
      'event:listen': (args) => {
        if (args['event'] === 'ais://status') throw 'event ais://status not allowed';
        return null;
      },
    });
    const batches: string[] = [];
    await expect(aisNative.listen((b) => batches.push(b), () => {})).rejects.toBe('event ais://status not allowed');
    shell.emit('ais://batch', '[]');
    expect(batches).toEqual([]);
  });
});

describe('readAisStatus', () => {
  it.each([
    [{ state: 'connecting', detail: 'Connecting to aisstream.io…', messages: 0 }, { state: 'connecting', detail: 'Connecting to aisstream.io…', messages: 0 }],
    [{ state: 'error', messages: 7 }, { state: 'error', detail: '', messages: 7 }],
    // The page's own states never come from the host.
    [{ state: 'off', detail: '', messages: 0 }, null],
    [{ state: 'open', detail: '6 areas', messages: 'many' }, { state: 'open', detail: '6 areas', messages: 0 }],
    ['open', null],
    [null, null],
  ])('%j', (raw, expected) => {
    expect(readAisStatus(raw)).toEqual(expected);
  });
});
