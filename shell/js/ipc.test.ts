// @vitest-environment jsdom
import { base64ToBytes } from './base64';
import { listen } from './event';
import { inDesktopShell, invoke, invokeBytes, setTransport } from './ipc';

interface BridgeCall {
  id: number;
  cmd: string;
  args?: Record<string, unknown>;
  bytes?: string;
}

/** Plays the bridge script: takes "shell:call" events and answers later with "shell:reply". */
function fakeBridge() {
  const calls: BridgeCall[] = [];
  const onCall = (e: Event) => calls.push(JSON.parse((e as CustomEvent<string>).detail) as BridgeCall);
  document.addEventListener('shell:call', onCall);
  const send = (type: string, detail: unknown) =>
    document.dispatchEvent(new CustomEvent(type, { detail: typeof detail === 'string' ? detail : JSON.stringify(detail) }));
  return {
    calls,
    reply: (id: number, ok: boolean, value: unknown) => send('shell:reply', { id, ok, value }),
    hostEvent: (event: string, payload: unknown) => send('shell:event', { event, payload }),
    raw: send,
    stop: () => document.removeEventListener('shell:call', onCall),
  };
}

describe('document transport', () => {
  let bridge: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    document.documentElement.dataset['shell'] = '1';
    setTransport(null);
    bridge = fakeBridge();
  });
  afterEach(() => {
    bridge.stop();
    delete document.documentElement.dataset['shell'];
  });

  it('matches replies to calls by id, whatever their order', async () => {
    const a = invoke('secret_get', { name: 'a' });
    const b = invoke('secret_get', { name: 'b' });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['secret_get', { name: 'a' }],
      ['secret_get', { name: 'b' }],
    ]);
    const [ca, cb] = bridge.calls;
    expect(ca?.id).not.toBe(cb?.id);
    bridge.reply(cb!.id, true, 'second');
    bridge.reply(ca!.id, true, { v: 1 });
    await expect(a).resolves.toEqual({ v: 1 });
    await expect(b).resolves.toBe('second');
  });

  it('rejects with the host text itself, not an Error around it', async () => {
    const p = invoke('secret_get', {});
    bridge.reply(bridge.calls[0]!.id, false, 'invalid args `name` for command `secret_get`: command secret_get missing required key name');
    await expect(p).rejects.toBe(
      'invalid args `name` for command `secret_get`: command secret_get missing required key name',
    );
  });

  it('ignores replies that are not JSON text, unknown ids and repeated replies', async () => {
    const p = invoke('app_info');
    const id = bridge.calls[0]!.id;
    bridge.raw('shell:reply', 'not json');
    document.dispatchEvent(new CustomEvent('shell:reply', { detail: { id, ok: true, value: 'object detail' } }));
    bridge.reply(id + 100, true, 'wrong id');
    bridge.reply(id, true, 'right');
    bridge.reply(id, false, 'late duplicate');
    await expect(p).resolves.toBe('right');
  });

  it('sends a raw byte payload as base64 under "bytes"', () => {
    void invokeBytes('upload', new Uint8Array([0, 1, 254, 255]));
    const call = bridge.calls[0]!;
    expect(call.args).toBeUndefined();
    expect([...base64ToBytes(call.bytes!)]).toEqual([0, 1, 254, 255]);
  });

  it('hands host events to the listeners of that name only', async () => {
    const seen: unknown[] = [];
    const p = listen('ais://status', (payload) => seen.push(payload));
    bridge.reply(bridge.calls[0]!.id, true, null);
    await p;
    bridge.hostEvent('ais://batch', '[]');
    bridge.hostEvent('ais://status', { state: 'open' });
    bridge.raw('shell:event', '{broken');
    expect(seen).toEqual([{ state: 'open' }]);
  });

  it('takes a string payload that comes unescaped after its head line as it is', async () => {
    const seen: unknown[] = [];
    const p = listen('ais://batch', (payload) => seen.push(payload));
    bridge.reply(bridge.calls[0]!.id, true, null);
    await p;
    const text = '[{"n":1,"s":"a\nb \\ \u00e9"},\n{"n":2}]';
    bridge.raw('shell:event', `{"event":"ais://batch","string":true}\n${text}`);
    bridge.raw('shell:event', '{"event":"ais://batch","string":true}\n');
    // A head that is not one, and one without its mark, are dropped like any bad detail.
    bridge.raw('shell:event', '{"event":"ais://batch"\n[]');
    bridge.raw('shell:event', '{"event":"ais://batch"}\n[]');
    expect(seen).toEqual([text, '']);
  });
});

describe('outside the shell', () => {
  beforeEach(() => setTransport(null));

  it('fails a call at once instead of waiting for a bridge that is not there', async () => {
    delete document.documentElement.dataset['shell'];
    await expect(invoke('app_info')).rejects.toBe('not in the desktop shell: app_info');
  });

  it('inDesktopShell follows the bridge mark and is false when the test itself throws', () => {
    document.documentElement.dataset['shell'] = '1';
    expect(inDesktopShell()).toBe(true);
    delete document.documentElement.dataset['shell'];
    expect(inDesktopShell()).toBe(false);
    vi.stubGlobal('document', undefined);
    try {
      expect(inDesktopShell()).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
