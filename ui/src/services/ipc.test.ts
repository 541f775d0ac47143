import { describe, it, expect, vi, afterEach } from 'vitest';
import { Bridge, ipcUrl, type SocketLike } from './ipc';

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: Array<{ id: number; cmd: string; args: unknown }> = [];
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  reply(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const bridge = new Bridge({
    url: 'ws://x/ipc',
    makeSocket: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    backoffMs: () => 10,
    lostText: () => 'lost',
  });
  bridge.start();
  return { bridge, sockets };
}

afterEach(() => vi.useRealTimers());

describe('ipcUrl', () => {
  it.each([
    { name: 'token passed on', loc: { protocol: 'http:', host: '127.0.0.1:5' }, token: 'abc', want: 'ws://127.0.0.1:5/ipc?token=abc' },
    { name: 'no secret', loc: { protocol: 'http:', host: '127.0.0.1:5' }, token: null, want: 'ws://127.0.0.1:5/ipc' },
    { name: 'secure page, escaped', loc: { protocol: 'https:', host: 'h:1' }, token: 't/+&', want: 'wss://h:1/ipc?token=t%2F%2B%26' },
  ])('$name', ({ loc, token, want }) => expect(ipcUrl(loc, token)).toBe(want));
});

describe('Bridge', () => {
  it('queues calls until open, then matches answers by id (ok, err, null)', async () => {
    const { bridge, sockets } = setup();
    const a = bridge.invoke('voice_available');
    const b = bridge.invoke('no_such_command', { x: 1 });
    const c = bridge.invoke('remove_workspace', { workspaceId: 3 });
    expect(sockets[0]!.sent).toHaveLength(0);
    sockets[0]!.open();
    const sent = sockets[0]!.sent;
    expect(sent.map((f) => f.cmd)).toEqual(['voice_available', 'no_such_command', 'remove_workspace']);
    expect(sent[2]!.args).toEqual({ workspaceId: 3 });
    // Answers may come in any order.
    sockets[0]!.reply({ id: sent[1]!.id, err: 'unknown command: no_such_command' });
    sockets[0]!.reply({ id: sent[2]!.id, ok: null });
    sockets[0]!.reply({ id: sent[0]!.id, ok: false });
    await expect(a).resolves.toBe(false);
    await expect(b).rejects.toBe('unknown command: no_such_command');
    await expect(c).resolves.toBeNull();
  });

  it('rejects calls in flight when the socket drops, reconnects, and sends later calls', async () => {
    vi.useFakeTimers();
    const { bridge, sockets } = setup();
    const states: string[] = [];
    bridge.onState((s) => states.push(s));
    sockets[0]!.open();
    const inFlight = bridge.invoke('list_workspaces');
    sockets[0]!.close();
    await expect(inFlight).rejects.toBe('lost');
    const later = bridge.invoke('get_cli_kind');
    vi.advanceTimersByTime(10);
    expect(sockets).toHaveLength(2);
    sockets[1]!.open();
    expect(sockets[1]!.sent.map((f) => f.cmd)).toEqual(['get_cli_kind']);
    sockets[1]!.reply({ id: sockets[1]!.sent[0]!.id, ok: 'codex' });
    await expect(later).resolves.toBe('codex');
    expect(states).toEqual(['open', 'closed', 'connecting', 'open']);
  });

  it('delivers events to every handler of that name; a throwing handler does not stop the others', () => {
    const { bridge, sockets } = setup();
    sockets[0]!.open();
    const seen: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.listen('task/status', () => {
      throw new Error('boom');
    });
    const off = bridge.listen('task/status', (p) => seen.push(p));
    bridge.listen('other', (p) => seen.push(['other', p]));
    sockets[0]!.reply({ event: 'task/status', payload: { taskId: 1, status: 'running' } });
    sockets[0]!.reply({ event: 'open-with-files-available' });
    off();
    sockets[0]!.reply({ event: 'task/status', payload: { taskId: 1, status: 'idle' } });
    expect(seen).toEqual([{ taskId: 1, status: 'running' }]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('delivers events by name prefix too, with their names, whether or not a handler has the name', () => {
    const { bridge, sockets } = setup();
    sockets[0]!.open();
    const seen: unknown[] = [];
    const off = bridge.listenPrefix('terminal://', (event, p) => seen.push([event, p]));
    sockets[0]!.reply({ event: 'terminal://stdout/t1', payload: { data_base64: 'aGk=' } });
    sockets[0]!.reply({ event: 'task/status', payload: {} });
    sockets[0]!.reply({ event: 'terminal://exit/t1', payload: { code: 0 } });
    off();
    sockets[0]!.reply({ event: 'terminal://stdout/t1', payload: { data_base64: 'eA==' } });
    expect(seen).toEqual([
      ['terminal://stdout/t1', { data_base64: 'aGk=' }],
      ['terminal://exit/t1', { code: 0 }],
    ]);
  });

  it('ignores unreadable frames and answers to unknown ids', async () => {
    const { bridge, sockets } = setup();
    sockets[0]!.open();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = bridge.invoke('x');
    sockets[0]!.onmessage?.({ data: '{not json' });
    sockets[0]!.reply({ id: 999, ok: 1 });
    sockets[0]!.reply({ id: sockets[0]!.sent[0]!.id, ok: 2 });
    await expect(p).resolves.toBe(2);
    errors.mockRestore();
  });
});
