import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { confirmAsker } from '../../services/confirm';
import '../../app/i18n';
import { ShareManager } from './ShareManager';
import { ShareSettingsPage } from './ShareSettingsPage';
import type { ShareRecord } from './api';

const now = Date.now();
const record = (id: string, expiresInMs: number, over: Partial<ShareRecord> = {}): ShareRecord => ({
  shareId: id,
  deviceId: 'd',
  taskId: 1,
  workspaceName: 'shop',
  taskTitle: `title ${id}`,
  url: `https://share.example/${id}`,
  password: null,
  messageCount: 4,
  createdAt: Math.floor(now / 1000),
  expiresAt: Math.floor((now + expiresInMs) / 1000),
  revokedAt: null,
  ...over,
});

let bridge: FakeBridge;
let detach: () => void;
beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'zh', shares: [] });
  detach = confirmAsker.attachDialog();
});
afterEach(() => detach());

describe('share manager', () => {
  it('lists active and expired shares and revokes after the question', async () => {
    let list = [record('a', 3 * 86_400_000 + 60_000, { password: 'pw' }), record('b', -1000)];
    bridge.answer('share_list', () => list);
    bridge.answer('share_revoke', () => {
      list = list.filter((r) => r.shareId !== 'a');
      return null;
    });
    render(<ShareManager onClose={() => undefined} />);
    await act(flush);
    expect(screen.getByTestId('share-manager-subtitle').textContent).toBe('1 个有效 · 1 个已过期');
    expect(screen.getByTestId('share-row-a').textContent).toContain('shop · 4 条消息 · 剩 3 天');
    expect(screen.getByTestId('share-row-a').querySelector('[aria-label="此分享已设置访问密码"]')).toBeTruthy();
    expect(screen.getByTestId('share-row-b').textContent).toContain('已过期');
    expect(screen.queryByTestId('share-revoke-b')).toBeNull();
    expect(useApp.getState().shares.length).toBe(2);

    fireEvent.click(screen.getByTestId('share-revoke-a'));
    await act(flush);
    expect(confirmAsker.usePending.getState().pending?.title).toBe('撤销这个分享？');
    act(() => confirmAsker.answer(true));
    await act(flush);
    expect(bridge.called('share_revoke')[0]!.args).toEqual({ shareId: 'a' });
    expect(useToasts.getState().toasts.map((t) => t.title)).toContain('已撤销');
    expect(screen.queryByTestId('share-row-a')).toBeNull();
  });

  it('shows the notice of a failed revoke and keeps the row', async () => {
    bridge.answer('share_list', () => [record('a', 7_300_000)]);
    bridge.answer('share_revoke', () => {
      throw 'io error: share:unauthorized';
    });
    render(<ShareManager onClose={() => undefined} />);
    await act(flush);
    expect(screen.getByTestId('share-row-a').textContent).toContain('剩 2 小时');
    fireEvent.click(screen.getByTestId('share-revoke-a'));
    await act(flush);
    act(() => confirmAsker.answer(true));
    await act(flush);
    expect(useToasts.getState().toasts.map((t) => t.title)).toContain('访问密钥无效，请检查设置');
    expect(screen.getByTestId('share-row-a')).toBeTruthy();
  });

  it('says when nothing was shared, and offers no open button for a link that is no web address', async () => {
    bridge.answer('share_list', () => []);
    const { unmount } = render(<ShareManager onClose={() => undefined} />);
    await act(flush);
    expect(screen.getByTestId('share-manager').textContent).toContain('还没有分享过对话');
    unmount();
    bridge.answer('share_list', () => [record('x', 7_200_000, { url: 'javascript:alert(1)' })]);
    render(<ShareManager onClose={() => undefined} />);
    await act(flush);
    expect(screen.queryByTestId('share-open-x')).toBeNull();
    expect(screen.getByTestId('share-copy-x')).toBeTruthy();
  });
});

describe('share settings page', () => {
  it('loads, saves as typed and reports the outcome', async () => {
    bridge.answer('share_config_get', () => ({ serverUrl: 'https://mine.example/', accessKey: '' }));
    let fail = false;
    bridge.answer('share_config_set', () => {
      if (fail) throw 'io error: disk full';
      return null;
    });
    render(<ShareSettingsPage />);
    await act(flush);
    expect((screen.getByTestId('share-server-url') as HTMLInputElement).value).toBe('https://mine.example/');
    expect((screen.getByTestId('share-access-key') as HTMLInputElement).type).toBe('password');
    fireEvent.change(screen.getByTestId('share-access-key'), { target: { value: ' key ' } });
    fireEvent.click(screen.getByTestId('share-save'));
    await act(flush);
    expect(bridge.called('share_config_set')[0]!.args).toEqual({ config: { serverUrl: 'https://mine.example/', accessKey: ' key ' } });
    expect(screen.getByTestId('share-save-status').textContent).toBe('已保存');
    fail = true;
    fireEvent.click(screen.getByTestId('share-save'));
    await act(flush);
    expect(screen.getByTestId('share-save-status').textContent).toBe('io error: disk full');
  });
});
