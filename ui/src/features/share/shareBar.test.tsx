import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import '../../app/i18n';
import { Conversation } from '../chat/Conversation';
import type { Row } from '../chat/model';
import { useShareSelect } from './selectStore';

const user = (id: string, text: string, ordinal: number): Row => ({ kind: 'user', id, text, segments: [], ordinal, startedAt: null, endedAt: null });
const ROWS: Row[] = [
  user('u1', 'first question', 0),
  { kind: 'assistant', id: 'a1', text: 'first answer' },
  { kind: 'tool', id: 't1', toolUseId: 'x', name: 'Bash', input: { command: 'ls' }, result: 'a.txt', isError: false, status: 'done' },
  user('u2', 'second question', 1),
  { kind: 'assistant', id: 'a2', text: 'second answer' },
];

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  useShareSelect.setState({ select: null });
  useApp.setState({
    locale: 'zh',
    workspaces: [{ id: 3, name: 'shop' } as never],
    tasksByWs: { 3: [{ id: 9, workspace_id: 3, title: 'Fix the cart' } as never] },
  });
});

const open = async () => {
  render(<Conversation rows={ROWS} running={false} taskId={9} onFork={() => undefined} forking={false} />);
  await act(flush);
  fireEvent.click(screen.getAllByTestId('share-turn')[0]!);
  await act(flush);
};

describe('share bar', () => {
  it('selects every item, switches tools, and creates with the chosen options', async () => {
    await open();
    expect(screen.getByTestId('share-count').textContent).toBe('已选 4 条消息');
    expect(screen.getByTestId('share-pick-u0')).toBeTruthy();
    fireEvent.click(screen.getByTestId('share-pick-u3'));
    fireEvent.click(screen.getByTestId('share-pick-a3'));
    expect(screen.getByTestId('share-count').textContent).toBe('已选 2 条消息');
    fireEvent.click(screen.getByTestId('share-with-tools'));
    fireEvent.click(screen.getByTestId('share-with-password'));
    fireEvent.click(screen.getByTestId('share-days-7'));
    bridge.answer('share_create', () => ({
      shareId: 's', deviceId: 'd', taskId: 9, workspaceName: 'shop', taskTitle: 'Fix the cart', url: 'https://share.example/s',
      password: 'pw1', messageCount: 3, createdAt: 1, expiresAt: 2_000_000_000, revokedAt: null,
    }));
    bridge.answer('share_list', () => []);
    fireEvent.click(screen.getByTestId('share-create'));
    await act(flush);
    expect(bridge.called('share_create')[0]!.args).toEqual({
      taskId: 9,
      workspaceName: 'shop',
      taskTitle: 'Fix the cart',
      expiresInDays: 7,
      withPassword: true,
      messages: [
        { role: 'user', text: 'first question' },
        { role: 'assistant', text: 'first answer' },
        { role: 'tool', text: '', tool: { name: 'Bash', target: 'ls', summary: [{ text: 'a.txt', tone: 'muted' }], status: 'ok' } },
      ],
    });
    expect(screen.getByTestId('share-done-link').textContent).toBe('https://share.example/s#pwd=pw1');
    expect(screen.getByTestId('share-done-password').textContent).toContain('pw1');
    expect(screen.getByTestId('share-done-meta').textContent).toContain('已选 3 条消息');
    expect(screen.getByTestId('share-done-meta').textContent).toContain('🔒 已加密码');
    fireEvent.click(screen.getByTestId('share-done-close'));
    expect(useShareSelect.getState().select).toBeNull();
    expect(screen.queryByTestId('share-bar')).toBeNull();
  });

  it('shows the notice the error asks for, and disables create with nothing selected', async () => {
    await open();
    bridge.answer('share_create', () => {
      throw 'io error: share:rate_limited';
    });
    fireEvent.click(screen.getByTestId('share-create'));
    await act(flush);
    expect(useToasts.getState().toasts.map((t) => t.title)).toContain('创建过于频繁，请稍后再试');
    fireEvent.click(screen.getByTestId('share-all'));
    expect(screen.getByTestId('share-count').textContent).toBe('已选 0 条消息');
    expect((screen.getByTestId('share-create') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('share-cancel'));
    expect(screen.queryByTestId('share-bar')).toBeNull();
  });
});
