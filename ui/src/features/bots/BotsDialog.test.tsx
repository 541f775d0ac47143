import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, screen, fireEvent, act, cleanup, within } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { useToasts } from '../../services/toasts';
import { ConfirmProvider } from '../../app/ConfirmDialog';
import { BotsDialog } from './BotsDialog';
import type { BotRecord } from './api';

let bridge: FakeBridge;

const bot = (id: string, over: Partial<BotRecord> = {}): BotRecord => ({
  id,
  kind: 'wechat',
  name: id,
  enabled: true,
  bound: true,
  sortOrder: 0,
  replyGranularity: 'standard',
  ...over,
});

const toasts = () => useToasts.getState().toasts.map((x) => `${x.kind}: ${x.title}`);
const loginHandlers = (id: string) => bridge.handlers.get(`bot/login/${id}`)?.size ?? 0;

async function open(list: BotRecord[] | (() => BotRecord[])) {
  bridge.answer('list_bots', typeof list === 'function' ? list : () => list);
  render(
    <ConfirmProvider>
      <BotsDialog />
    </ConfirmProvider>,
  );
  await act(async () => {
    useApp.setState({ botsDialogOpen: true });
    await flush();
  });
}

const dialog = () => screen.getByTestId('bots-dialog');
const rows = () => screen.queryAllByTestId('bot-row');
const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await act(flush);
};

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answer('start_bot_login', null).answer('bot_activation_code', { code: '123456' });
  useApp.setState({ locale: 'zh', botsDialogOpen: false });
  useWindowData.setState({ botConnections: {} });
  useToasts.setState({ toasts: [] });
});
afterEach(() => cleanup());

describe('bots dialog: list and selection', () => {
  it('loads on opening, selects the first bot, shows the empty state, and reloads on bot/changed', async () => {
    let list: BotRecord[] = [];
    await open(() => list);
    expect(within(dialog()).getByRole('heading', { name: '机器人' })).toBeTruthy();
    expect(screen.getByTestId('bots-empty').textContent).toContain('还没有配置机器人。');
    list = [bot('bot-1', { name: '新机器人' }), bot('bot-2', { name: '值班' })];
    await act(async () => {
      bridge.emit('bot/changed', null);
      await flush();
    });
    expect(rows().map((r) => r.textContent)).toEqual(['新机器人微信', '值班微信']);
    expect(screen.getByTestId('bot-detail').dataset.botId).toBe('bot-1');
    expect(bridge.called('list_bots')).toHaveLength(2);
  });

  it('a failed load shows its toast', async () => {
    bridge.answer('list_bots', () => {
      throw 'internal: db locked';
    });
    render(<BotsDialog />);
    await act(async () => {
      useApp.setState({ botsDialogOpen: true });
      await flush();
    });
    expect(toasts()).toEqual(['error: 读取机器人失败：internal: db locked']);
  });

  it('rows: the localised default name, the kind, and a dot by connection (Feishu) or binding (WeChat)', async () => {
    useApp.setState({ locale: 'en' });
    useWindowData.setState({ botConnections: { f1: 'connected', f2: 'reconnecting', f3: 'connecting' } });
    await open([
      bot('w1', { name: '新机器人' }),
      bot('w2', { enabled: false }),
      bot('w3', { bound: false }),
      bot('f1', { kind: 'feishu' }),
      bot('f2', { kind: 'feishu' }),
      bot('f3', { kind: 'feishu' }),
      bot('f4', { kind: 'feishu' }),
    ]);
    const seen = rows().map((r) => {
      const dot = within(r).getByTestId('bot-dot');
      return [r.textContent, dot.dataset.tone, dot.getAttribute('title')];
    });
    expect(seen).toEqual([
      ['New botWeChat', 'on', null],
      ['w2WeChat', 'off', null],
      ['w3WeChat', 'off', null],
      ['f1Feishu', 'on', 'Connected'],
      ['f2Feishu', 'pending', 'Reconnecting'],
      ['f3Feishu', 'off', 'Not connected'],
      ['f4Feishu', 'off', 'Not connected'],
    ]);
    // A connection change shows at once.
    act(() => useWindowData.setState({ botConnections: { f4: 'connected' } }));
    expect(within(rows()[6]!).getByTestId('bot-dot').dataset.tone).toBe('on');
  });

  it('adding: the type picker creates the chosen kind, appends it and selects it; a failure toasts', async () => {
    await open([bot('bot-1')]);
    bridge.answer('create_bot', (a: Record<string, unknown>) => bot('bot-2', { kind: a.kind as 'feishu', bound: false, name: '新机器人' }));
    await click(screen.getByTestId('bots-add'));
    expect(screen.getByTestId('bots-picker').textContent).toContain('选择机器人类型');
    expect(screen.getByTestId('bots-picker').textContent).toContain('把飞书接入 TarnWheel，私聊或群聊里驱动任务。');
    await click(screen.getByTestId('bots-pick-feishu'));
    expect(bridge.called('create_bot').map((c) => c.args)).toEqual([{ kind: 'feishu' }]);
    expect(rows()).toHaveLength(2);
    expect(screen.getByTestId('bot-detail').dataset.botId).toBe('bot-2');
    expect(screen.getByTestId('bot-binding').textContent).toContain('群聊里 @机器人 即可使用');

    bridge.answer('create_bot', () => {
      throw 'internal: disk full';
    });
    await click(screen.getByTestId('bots-add'));
    await click(screen.getByTestId('bots-pick-wechat'));
    expect(toasts()).toEqual(['error: 新建失败：internal: disk full']);
    expect(rows()).toHaveLength(2);
  });

  it('Escape closes the dialog, but not while a confirmation above it is asked', async () => {
    await open([bot('bot-1')]);
    await click(screen.getByTestId('bot-delete'));
    const ask = screen.getByRole('alertdialog');
    fireEvent.keyDown(within(ask).getByRole('button', { name: '删除' }), { key: 'Escape' });
    await act(flush);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByTestId('bots-dialog')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(flush);
    expect(screen.queryByTestId('bots-dialog')).toBeNull();
    expect(useApp.getState().botsDialogOpen).toBe(false);
  });
});

describe('bots dialog: login', () => {
  it('an unbound bot starts its login by itself after subscribing; reports draw the QR and the state texts', async () => {
    const subscribedAtStart: number[] = [];
    bridge.answer('start_bot_login', (a: Record<string, unknown>) => {
      subscribedAtStart.push(loginHandlers(String(a.id)));
      return null;
    });
    await open([bot('bot-1', { bound: false })]);
    expect(bridge.called('start_bot_login').map((c) => c.args)).toEqual([{ id: 'bot-1' }]);
    expect(subscribedAtStart).toEqual([1]);
    const state = () => screen.getByTestId('bot-login-state');
    const button = () => screen.getByTestId('bot-login') as HTMLButtonElement;
    expect(state().textContent).toBe('等待扫码');
    expect(button().disabled).toBe(true);
    expect(screen.queryByTestId('bot-qr')).toBeNull();

    const push = async (p: unknown) => {
      await act(async () => {
        bridge.emit('bot/login/bot-1', p);
        await flush();
      });
    };
    await push({ state: 'wait', qr: 'https://qr.test/a' });
    const qr = screen.getByTestId('bot-qr');
    expect([qr.getAttribute('width'), qr.getAttribute('height')]).toEqual(['144', '144']);
    await push({ state: 'scaned' });
    expect(state().textContent).toBe('已扫描，请在手机确认');
    expect(screen.getByTestId('bot-qr')).toBeTruthy(); // the code stays while it is being confirmed
    expect(button().disabled).toBe(true);
    await push({ state: 'bogus' });
    expect(state().dataset.state).toBe('scaned');

    // Expired: the text, no code; the button starts a new login (no second automatic start).
    await push({ state: 'expired' });
    expect(state().textContent).toBe('二维码已过期，请重新获取');
    expect(screen.queryByTestId('bot-qr')).toBeNull();
    expect(button().disabled).toBe(false);
    expect(bridge.called('start_bot_login')).toHaveLength(1);
    await click(button());
    expect(bridge.called('start_bot_login')).toHaveLength(2);
    expect(loginHandlers('bot-1')).toBe(1);
    await push({ state: 'wait', qr: 'https://qr.test/b' });
    expect(screen.getByTestId('bot-qr')).toBeTruthy();

    // Confirmed: the list is read again, the login cleared and unsubscribed.
    bridge.answer('list_bots', [bot('bot-1', { bound: true })]);
    await push({ state: 'confirmed' });
    expect(loginHandlers('bot-1')).toBe(0);
    expect(screen.queryByTestId('bot-login-state')).toBeNull();
    expect(screen.getByTestId('bot-binding').textContent).toContain('已通过微信扫码绑定。');
    expect(screen.getByTestId('bot-status').textContent).toBe('已连接');
  });

  it('error reports toast with or without a message; a failed start unsubscribes and shows the error state', async () => {
    await open([bot('bot-1', { bound: false })]);
    await act(async () => {
      bridge.emit('bot/login/bot-1', { state: 'error', message: 'get_bot_qrcode: HTTP 500' });
      await flush();
    });
    expect(screen.getByTestId('bot-login-state').textContent).toBe('获取失败，请重试');
    await click(screen.getByTestId('bot-login'));
    await act(async () => {
      bridge.emit('bot/login/bot-1', { state: 'error' });
      await flush();
    });
    expect(toasts()).toEqual(['error: 扫码失败：get_bot_qrcode: HTTP 500', 'error: 扫码失败，请重试']);

    bridge.answer('start_bot_login', () => {
      throw 'not found: bot bot-1';
    });
    await click(screen.getByTestId('bot-login'));
    expect(loginHandlers('bot-1')).toBe(0);
    expect(screen.getByTestId('bot-login-state').dataset.state).toBe('error');
    expect(toasts().at(-1)).toBe('error: 获取二维码失败：not found: bot bot-1');
  });

  it('another selection or closing ends the login; coming back starts a new one; bound bots start none', async () => {
    await open([bot('w1', { bound: false }), bot('w2', { bound: true }), bot('f1', { kind: 'feishu', bound: false })]);
    expect(bridge.called('start_bot_login').map((c) => c.args.id)).toEqual(['w1']);
    await act(async () => {
      bridge.emit('bot/login/w1', { state: 'wait', qr: 'x' });
      await flush();
    });
    await click(rows()[1]!);
    expect(loginHandlers('w1')).toBe(0);
    expect(bridge.called('start_bot_login')).toHaveLength(1);
    await click(rows()[2]!);
    expect(screen.getByTestId('bot-login-state').textContent).toBe('等待扫码');
    expect(screen.getByTestId('bot-binding').textContent).toContain('扫码创建并绑定应用');
    await click(rows()[0]!);
    expect(bridge.called('start_bot_login').map((c) => c.args.id)).toEqual(['w1', 'f1', 'w1']);
    expect(loginHandlers('f1')).toBe(0);
    act(() => useApp.setState({ botsDialogOpen: false }));
    expect(loginHandlers('w1')).toBe(0);
  });

  it('unbound again after a login of the same selection: the hint, no automatic start, the button starts one', async () => {
    await open([bot('w1', { bound: false })]);
    bridge.answer('list_bots', [bot('w1', { bound: true })]);
    await act(async () => {
      bridge.emit('bot/login/w1', { state: 'confirmed' });
      await flush();
    });
    bridge.answer('unbind_bot', null).answer('list_bots', [bot('w1', { bound: false })]);
    await click(screen.getByTestId('bot-unbind'));
    await click(within(screen.getByRole('alertdialog')).getByRole('button', { name: '解绑' }));
    expect(screen.getByTestId('bot-login-idle').textContent).toBe('点击「重新获取二维码」开始绑定。');
    expect(bridge.called('start_bot_login')).toHaveLength(1);
    await click(screen.getByTestId('bot-login'));
    expect(bridge.called('start_bot_login')).toHaveLength(2);
    expect(screen.getByTestId('bot-login-state').textContent).toBe('等待扫码');
  });
});

describe('bots dialog: editing a bot', () => {
  it('renaming: empty or unchanged names send nothing and restore; a trimmed name is sent; a failure reloads', async () => {
    await open([bot('bot-1', { name: '新机器人' })]);
    const rename = async (text: string) => {
      await click(screen.getByTestId('bot-rename'));
      const input = screen.getByTestId('bot-name-input') as HTMLInputElement;
      expect(input.value).toBe('新机器人');
      fireEvent.change(input, { target: { value: text } });
      fireEvent.blur(input);
      await act(flush);
    };
    bridge.answer('rename_bot', null);
    for (const text of ['   ', '新机器人', '  新机器人 ']) {
      await rename(text);
      expect(screen.getByTestId('bot-name').textContent).toBe('新机器人');
    }
    expect(bridge.called('rename_bot')).toEqual([]);

    bridge.answer('rename_bot', () => {
      throw 'invalid input: 机器人名称不能为空';
    });
    bridge.answer('list_bots', [bot('bot-1', { name: '新机器人' })]);
    await rename('  值班机器人  ');
    expect(bridge.called('rename_bot').map((c) => c.args)).toEqual([{ id: 'bot-1', name: '值班机器人' }]);
    expect(toasts()).toEqual(['error: 重命名失败：invalid input: 机器人名称不能为空']);
    expect(screen.getByTestId('bot-name').textContent).toBe('新机器人');

    bridge.answer('rename_bot', null);
    await rename('值班');
    expect(screen.getByTestId('bot-name').textContent).toBe('值班');
    expect(rows()[0]!.textContent).toBe('值班微信');
  });

  it('the switch and the granularity change at once and are undone on failure', async () => {
    await open([bot('bot-1')]);
    const sw = () => screen.getByTestId('bot-enabled') as HTMLInputElement;
    const sel = () => screen.getByTestId('bot-granularity') as HTMLSelectElement;
    bridge.answer('set_bot_enabled', null).answer('set_bot_granularity', null);
    await click(sw());
    expect(sw().checked).toBe(false);
    fireEvent.change(sel(), { target: { value: 'full' } });
    await act(flush);
    expect(sel().value).toBe('full');
    expect(bridge.called('set_bot_granularity').map((c) => c.args)).toEqual([{ id: 'bot-1', granularity: 'full' }]);

    bridge.answer('set_bot_enabled', () => {
      throw 'not found: bot bot-1';
    });
    bridge.answer('set_bot_granularity', () => {
      throw 'db busy';
    });
    await click(sw());
    expect(sw().checked).toBe(false);
    fireEvent.change(sel(), { target: { value: 'standard' } });
    await act(flush);
    expect(sel().value).toBe('full');
    expect(bridge.called('set_bot_enabled').map((c) => c.args)).toEqual([
      { id: 'bot-1', enabled: false },
      { id: 'bot-1', enabled: true },
    ]);
    expect(toasts()).toEqual(['error: 切换失败：not found: bot bot-1', 'error: 保存失败：db busy']);
  });

  it('deleting asks first, then selects the first remaining bot; unbinding asks, toasts and reloads', async () => {
    await open([bot('bot-1', { name: '甲' }), bot('bot-2', { name: '乙' })]);
    await click(rows()[1]!);
    bridge.answer('delete_bot', null);
    await click(screen.getByTestId('bot-delete'));
    const ask = screen.getByRole('alertdialog');
    expect(ask.textContent).toContain('确定删除「乙」？此操作不可撤销。');
    await click(within(ask).getByRole('button', { name: '取消' }));
    expect(bridge.called('delete_bot')).toEqual([]);
    await click(screen.getByTestId('bot-delete'));
    await click(within(screen.getByRole('alertdialog')).getByRole('button', { name: '删除' }));
    expect(bridge.called('delete_bot').map((c) => c.args)).toEqual([{ id: 'bot-2' }]);
    expect(rows()).toHaveLength(1);
    expect(screen.getByTestId('bot-detail').dataset.botId).toBe('bot-1');

    bridge.answer('unbind_bot', null).answer('list_bots', [bot('bot-1', { name: '甲', bound: false })]);
    await click(screen.getByTestId('bot-unbind'));
    expect(screen.getByRole('alertdialog').textContent).toContain('确定解绑「甲」？需要重新扫码才能再次使用。');
    await click(within(screen.getByRole('alertdialog')).getByRole('button', { name: '解绑' }));
    expect(bridge.called('unbind_bot').map((c) => c.args)).toEqual([{ id: 'bot-1' }]);
    expect(screen.getByTestId('bot-binding').textContent).toContain('扫码后自动保存凭据。');
    expect(toasts()).toEqual(['success: 已删除 乙', 'success: 已解绑 甲']);

    bridge.answer('delete_bot', () => {
      throw 'db busy';
    });
    await click(screen.getByTestId('bot-delete'));
    await click(within(screen.getByRole('alertdialog')).getByRole('button', { name: '删除' }));
    expect(toasts().at(-1)).toBe('error: 删除失败：db busy');
    expect(rows()).toHaveLength(1);
  });

  it('a bound bot shows its activation code, read again after bot/changed', async () => {
    let n = 0;
    bridge.answer('bot_activation_code', () => ({ code: ['004211', '938100'][n++] }));
    await open([bot('bot-1'), bot('bot-2', { bound: false })]);
    expect(screen.getByTestId('bot-activation-code').textContent).toBe('004211');
    await act(async () => {
      bridge.emit('bot/changed', null);
      await flush();
    });
    expect(screen.getByTestId('bot-activation-code').textContent).toBe('938100');
    await click(rows()[1]!);
    expect(screen.queryByTestId('bot-activation')).toBeNull();
  });

  it('shows when the code expires and asks for the new one once it has', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const expiresAt = Date.now() + 2_000;
      let n = 0;
      bridge.answer('bot_activation_code', () => [{ code: '004211', expiresAt }, { code: '938100', expiresAt: expiresAt + 600_000 }][n++]);
      await open([bot('bot-1')]);
      const time = new Date(expiresAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
      expect(screen.getByTestId('bot-activation-expiry').textContent).toBe(`有效期至 ${time}`);
      await act(async () => {
        vi.advanceTimersByTime(3_000);
        await flush();
      });
      expect(screen.getByTestId('bot-activation-code').textContent).toBe('938100');
    } finally {
      vi.useRealTimers();
    }
  });
});
