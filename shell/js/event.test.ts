import { emit, emitTo, listen } from './event';
import { mockInvoke } from './ipc';

describe('listen', () => {
  let shell: ReturnType<typeof mockInvoke> | null = null;
  afterEach(() => shell?.restore());

  it('asks the host once per event name and filters events locally', async () => {
    shell = mockInvoke({});
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen('kavrel://windows', (p) => a.push(p));
    await listen('kavrel://windows', (p) => b.push(p));
    await listen('ais://batch', () => {});
    expect(shell.calls).toEqual([
      { cmd: 'event:listen', args: { event: 'kavrel://windows' } },
      { cmd: 'event:listen', args: { event: 'ais://batch' } },
    ]);
    shell.emit('kavrel://windows', { kind: 'hello' });
    shell.emit('ais://status', { state: 'open' });
    offA();
    shell.emit('kavrel://windows', 2);
    expect(a).toEqual([{ kind: 'hello' }]);
    expect(b).toEqual([{ kind: 'hello' }, 2]);
  });

  it('rejects with the host text when refused, and asks again next time', async () => {
    let refuse = true;
    shell = mockInvoke({
      'event:listen': () => {
        if (refuse) throw 'Command event:listen not allowed by ACL';
        return null;
      },
    });
    const cb = vi.fn();
    await expect(listen('x://y', cb)).rejects.toBe('Command event:listen not allowed by ACL');
    shell.emit('x://y', 1);
    expect(cb).not.toHaveBeenCalled();
    refuse = false;
    await listen('x://y', cb);
    shell.emit('x://y', 2);
    expect(cb).toHaveBeenCalledWith(2);
    expect(shell.calls.filter((c) => c.cmd === 'event:listen')).toHaveLength(2);
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    shell = mockInvoke({});
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    await listen('e://x', () => {
      throw new Error('bad listener');
    });
    await listen('e://x', good);
    shell.emit('e://x', 'p');
    expect(good).toHaveBeenCalledWith('p');
    err.mockRestore();
  });

  it('emit and emitTo carry the event, payload and target', async () => {
    shell = mockInvoke({ 'event:emit': () => null, 'event:emit_to': () => null });
    await emit('kavrel://windows', { kind: 'hello' });
    await emitTo('main', 'kavrel://windows', { kind: 'ui' });
    expect(shell.calls).toEqual([
      { cmd: 'event:emit', args: { event: 'kavrel://windows', payload: { kind: 'hello' } } },
      { cmd: 'event:emit_to', args: { target: 'main', event: 'kavrel://windows', payload: { kind: 'ui' } } },
    ]);
  });
});
