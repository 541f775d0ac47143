import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useWindowData, initialWindowData } from '../../services/windowData';
import { handleGroupEvent } from '../../services/globalEvents';
import '../../app/i18n';
import { GroupChatPane } from './GroupChatPane';

let bridge: FakeBridge;
const member = (id: string, name: string) => ({ id, name, description: '', cliKind: 'claude', model: '', effort: '', providerId: '', permissionMode: 'default', avatarEmoji: '', createdAt: '' });
const roster = [
  { groupId: 7, member: member('a', 'Anna'), position: 0, lastSeenOrdinal: 0, hiddenTaskId: 11 },
  { groupId: 7, member: member('b', 'Bob'), position: 1, lastSeenOrdinal: 0, hiddenTaskId: null },
];
const view = { group: { id: 7, workspaceId: 1, title: 'team', relayLimit: 10, yolo: false, autoCompact: true, compactThreshold: 0.85, createdAt: '' }, members: roster, status: { running: ['a'], waiting: [], queued: ['b'], idle: false } };
const rec = (id: number, ordinal: number, over: Record<string, unknown>) => ({ id, groupId: 7, ordinal, authorKind: 'member', authorMemberId: 'a', content: '', mentions: [], status: null, createdAt: '', thinking: null, segments: null, ...over });

beforeEach(() => {
  bridge = new FakeBridge().install();
  useWindowData.setState(initialWindowData());
  useApp.setState({ locale: 'zh', groupChatBeta: true });
  bridge.answer('get_group_chat', view);
  bridge.answer('get_group_transcript', [rec(1, 1, { authorKind: 'user', authorMemberId: null, content: 'hi @Anna' }), rec(2, 2, { status: 'running' })]);
});

describe('group chat pane', () => {
  it('is hidden behind the preview switch', async () => {
    useApp.setState({ groupChatBeta: false });
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    expect(screen.getByText('群聊功能已在「设置 › 常规 › 实验功能」中关闭。开启后可继续查看此群聊。')).toBeTruthy();
    expect(bridge.called('get_group_chat')).toHaveLength(0);
  });

  it('shows the live reply, the queue line, and sends to the default target', async () => {
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    expect(screen.getByTestId('gc-queue').textContent).toBe('⏳ 排队中：Bob');
    act(() => {
      handleGroupEvent(7, { memberId: 'a', event: { kind: 'assistant_text', text: '看过了 @Bob' } });
      handleGroupEvent(7, { memberId: 'a', event: { kind: 'tool_use', tool_use_id: 't', name: 'Bash', input: {} } });
    });
    const reply = screen.getAllByTestId('gc-member')[0]!;
    expect(reply.textContent).toContain('看过了');
    expect(reply.querySelector('.gc-chip')?.textContent).toBe('@Bob');
    expect(screen.getByTestId('gc-tools').textContent).toContain('工具调用 1 条');
    expect(screen.getByTestId('gc-target').textContent).toBe('将发送给：🤖 Anna');
    bridge.answer('send_group_message', rec(3, 3, { authorKind: 'user', authorMemberId: null, content: 'next', mentions: ['a'] }));
    fireEvent.change(screen.getByTestId('gc-input'), { target: { value: '  next ' } });
    fireEvent.click(screen.getByTestId('gc-send'));
    await act(flush);
    expect(bridge.called('send_group_message')[0]!.args).toEqual({ groupId: 7, content: 'next', mentions: ['a'], mentionAll: false });
    expect(screen.getAllByTestId('gc-user')).toHaveLength(2);
    // A question of Anna's hidden task shows as an open prompt.
    act(() => handleGroupEvent(7, { memberId: 'a', event: { kind: 'ask_user_question', request_id: 'q1', questions: [{ question: 'Color?', options: [{ label: 'Red' }] }] } }));
    expect(screen.getByTestId('gc-pending')).toBeTruthy();
  });

  it('the @ palette offers everyone, the members, then matching files', async () => {
    useWindowData.setState({ workspaceFiles: [{ relPath: 'src/bob.ts', absPath: '/w/src/bob.ts' }, { relPath: 'README.md', absPath: '/w/README.md' }] });
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    fireEvent.change(screen.getByTestId('gc-input'), { target: { value: 'see @bo' } });
    expect(screen.getAllByTestId('gc-palette-member').map((b) => b.textContent)).toEqual(['群成员@Bob']);
    expect(screen.getAllByTestId('gc-palette-file').map((b) => b.textContent)).toEqual(['src/bob.ts']);
    fireEvent.click(screen.getByTestId('gc-palette-file'));
    expect((screen.getByTestId('gc-input') as HTMLTextAreaElement).value).toBe('see src/bob.ts ');
    fireEvent.change(screen.getByTestId('gc-input'), { target: { value: 'x @' } });
    fireEvent.click(screen.getAllByTestId('gc-palette-member')[0]!);
    expect(screen.getByTestId('gc-composer-chips').textContent).toContain('@Anna');
  });
});
