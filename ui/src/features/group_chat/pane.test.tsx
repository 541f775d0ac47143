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

  it('the header names the chat by its listed title, else by "#" and the id, and each member with its family', async () => {
    useApp.setState({ groupChatsByWs: {} });
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    expect(screen.getByTestId('gc-title').textContent).toBe('#7');
    act(() => useApp.setState({ groupChatsByWs: { 1: [view.group] } }));
    expect(screen.getByTestId('gc-title').textContent).toBe('team');
    expect([...document.querySelectorAll('.gc-roster-chip')].map((c) => c.textContent)).toEqual(['🤖 Anna Claude Code', '🤖 Bob Claude Code']);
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
    fireEvent.change(screen.getByTestId('composer-input'), { target: { value: '  next ' } });
    fireEvent.click(screen.getByTestId('send'));
    await act(flush);
    expect(bridge.called('send_group_message')[0]!.args).toEqual({ groupId: 7, content: 'next', mentions: ['a'], mentionAll: false });
    expect((screen.getByTestId('composer-input') as HTMLTextAreaElement).value).toBe('');
    expect(screen.getAllByTestId('gc-user')).toHaveLength(2);
    // A question of Anna's hidden task shows as an open prompt.
    act(() => handleGroupEvent(7, { memberId: 'a', event: { kind: 'ask_user_question', request_id: 'q1', questions: [{ question: 'Color?', options: [{ label: 'Red' }] }] } }));
    expect(screen.getByTestId('gc-pending')).toBeTruthy();
  });

  it('the @ palette offers everyone, the members, then matching files; chips decide the mentions', async () => {
    useWindowData.setState({ workspaceFiles: [{ relPath: 'src/bob.ts', absPath: '/w/src/bob.ts' }, { relPath: 'README.md', absPath: '/w/README.md' }] });
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    const box = () => screen.getByTestId('composer-input') as HTMLTextAreaElement;
    fireEvent.change(box(), { target: { value: 'see @bo' } });
    expect(screen.getAllByTestId('palette-member').map((b) => b.textContent)).toEqual(['群成员@Bob']);
    expect(screen.getAllByTestId('palette-file').map((b) => b.textContent)).toEqual(['文件bob.ts src/bob.ts']);
    expect(screen.queryByTestId('palette-mention-all')).toBeNull();
    // "@" opens the palette right after a word as well.
    fireEvent.change(box(), { target: { value: '交给@Bo' } });
    expect(screen.getAllByTestId('palette-member').map((b) => b.textContent)).toEqual(['群成员@Bob']);
    fireEvent.change(box(), { target: { value: 'see @bo' } });
    // A file goes into the text as its path: the members read it themselves.
    fireEvent.mouseDown(screen.getByTestId('palette-file'));
    expect(box().value).toBe('see src/bob.ts ');
    fireEvent.change(box(), { target: { value: 'see src/bob.ts @' } });
    expect(screen.getByTestId('palette-mention-all').textContent).toContain('@所有人');
    fireEvent.mouseDown(screen.getAllByTestId('palette-member')[0]!);
    expect(document.querySelector('.chip-mention')?.textContent).toContain('@Anna');
    // With a chip the default target line goes; the chip is the message's only mention.
    expect(screen.queryByTestId('gc-target')).toBeNull();
    fireEvent.change(box(), { target: { value: ' @Ann' } });
    fireEvent.keyDown(box(), { key: 'Enter' });
    fireEvent.change(box(), { target: { value: ' and @' } });
    fireEvent.mouseDown(screen.getByTestId('palette-mention-all'));
    fireEvent.change(box(), { target: { value: ' look' } });
    bridge.answer('send_group_message', rec(3, 3, { authorKind: 'user', authorMemberId: null, content: 'x' }));
    fireEvent.keyDown(box(), { key: 'Enter' });
    await act(flush);
    expect(bridge.called('send_group_message')[0]!.args).toEqual({ groupId: 7, content: 'see src/bob.ts   and  look', mentions: ['a'], mentionAll: true });
  });

  it('the send target opens the roster, a pick becomes a chip; chips alone send nothing', async () => {
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    fireEvent.click(screen.getByTestId('gc-target'));
    fireEvent.mouseDown(screen.getByTestId('gc-target-roster').querySelectorAll('button')[1]!);
    expect(document.querySelector('.chip-mention')?.textContent).toContain('@Bob');
    const send = screen.getByTestId('send') as HTMLButtonElement;
    expect(send.disabled).toBe(false);
    fireEvent.click(send);
    await act(flush);
    expect(bridge.called('send_group_message')).toHaveLength(0);
    expect(document.querySelector('.chip-mention')).toBeNull();
  });

  it("a user's message shows the members it was sent to; an @Name typed into its text stays text", async () => {
    bridge.answer('get_group_transcript', [
      rec(1, 1, { authorKind: 'user', authorMemberId: null, content: 'ask @Anna later', mentions: ['b'] }),
      rec(2, 2, { authorKind: 'user', authorMemberId: null, content: '@所有人 hi', mentions: ['所有人', 'gone'] }),
      rec(3, 3, { authorKind: 'user', authorMemberId: null, content: 'plain', mentions: [] }),
    ]);
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    const users = screen.getAllByTestId('gc-user');
    const chips = (i: number) => [...users[i]!.querySelectorAll('.gc-chip')].map((c) => c.textContent);
    expect(chips(0)).toEqual(['@Bob']);
    expect(users[0]!.textContent).toBe('ask @Anna later@Bob');
    expect(chips(1)).toEqual(['@所有人', '@gone']);
    expect(chips(2)).toEqual([]);
  });

  it('a reply taller than 420 pixels offers a way back to its start', async () => {
    const tall = (el: Element) => (el as HTMLElement).dataset.testid === 'gc-member' && el.getAttribute('data-member') === 'a';
    const rect = Element.prototype.getBoundingClientRect;
    Element.prototype.getBoundingClientRect = function (this: Element) {
      return { ...rect.call(this), height: tall(this) ? 421 : 420 } as DOMRect;
    };
    try {
      bridge.answer('get_group_transcript', [rec(1, 1, { content: 'long' }), rec(2, 2, { authorMemberId: 'b', content: 'short' })]);
      render(<GroupChatPane groupId={7} />);
      await act(flush);
      const buttons = screen.getAllByTestId('gc-scroll-to-start');
      expect(buttons).toHaveLength(1);
      expect(buttons[0]!.textContent).toBe('回到开头');
      expect(buttons[0]!.closest('[data-testid="gc-member"]')?.getAttribute('data-member')).toBe('a');
    } finally {
      Element.prototype.getBoundingClientRect = rect;
    }
  });

  // The marks the program writes into a reply, its tools and notices read in the window's
  // language; what the members said stays as they said it, Chinese included.
  const kept = 'x'.repeat(10000);
  it.each([
    {
      locale: 'en' as const,
      anna: ['我看过了 @Everyone\n\n服务(已停止)', '(stopped)', `${kept}… (truncated)`, '(stopped)', '⚠️ The reply could not be saved (disk full); it is saved once the store can be written again.'],
      bob: "(this round's reply failed: Claude Code exited unexpectedly (exit code 1), so this turn was cut off)",
      notice: 'The reply of the member "Bob" failed this round and was skipped.',
      everyone: '@Everyone',
    },
    {
      locale: 'zh' as const,
      anna: ['我看过了 @所有人\n\n服务(已停止)', '(已停止)', `${kept}…(截断)`, '(已停止)', '⚠️ 回复未能保存（disk full），存储恢复可写后将自动补存。'],
      bob: '(本轮回复失败：Claude Code 进程意外退出（退出码 1），本轮对话已中断)',
      notice: '成员「Bob」本轮回复失败,已跳过。',
      everyone: '@所有人',
    },
  ])("the program's marks in the $locale window", async ({ locale, anna, bob, notice, everyone }) => {
    useApp.setState({ locale });
    const tool = (status: string, result: string) => ({ kind: 'tool', toolUseId: status, name: 'Bash', input: {}, status, result, isError: status === 'err' });
    bridge.answer('get_group_transcript', [
      rec(1, 1, { authorKind: 'user', authorMemberId: null, content: '看看 @Anna', mentions: ['a'] }),
      rec(2, 2, {
        content: '我看过了 @所有人\n\n服务(已停止)\n\n(已停止)',
        segments: [{ kind: 'text', text: '我看过了 @所有人\n\n服务(已停止)' }, tool('err', '(已停止)'), tool('ok', `${kept}…(截断)`), { kind: 'text', text: '(已停止)' }],
      }),
      rec(3, 3, { authorMemberId: 'b', content: '(本轮回复失败：Claude Code 进程意外退出（退出码 1），本轮对话已中断)' }),
      rec(4, 4, { authorKind: 'system', authorMemberId: null, content: '成员「Bob」本轮回复失败,已跳过。' }),
      rec(5, 5, { status: 'running' }),
    ]);
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    act(() => {
      handleGroupEvent(7, { memberId: 'a', event: { kind: 'assistant_text', text: '再试一次' } });
      handleGroupEvent(7, { memberId: 'a', event: { kind: 'system_note', level: 'error', text: '回复未能保存（disk full），存储恢复可写后将自动补存。' } });
    });
    const [first, second, live] = screen.getAllByTestId('gc-member');
    const shown = [...first!.querySelectorAll('.gc-text, .gc-tool-result')].map((e) => e.textContent);
    expect([...shown, live!.querySelectorAll('.gc-text')[1]!.textContent!.trim()]).toEqual(anna);
    expect(first!.querySelector('.gc-chip')!.textContent).toBe(everyone);
    expect(live!.querySelector('.gc-text')!.textContent).toBe('再试一次');
    expect(second!.textContent).toContain(bob);
    expect(screen.getByTestId('gc-system').textContent).toBe(notice);
    // Everyone is offered by the word the window shows, and found by it.
    fireEvent.change(screen.getByTestId('composer-input'), { target: { value: `@${everyone.slice(1, 3)}` } });
    expect(screen.getByTestId('palette-mention-all').querySelector('strong')!.textContent).toBe(everyone);
    fireEvent.mouseDown(screen.getByTestId('palette-mention-all'));
    expect(document.querySelector('.chip-mention')?.textContent).toContain(everyone);
  });

  // The answer the program sent for a call the user denied comes back as the call's result.
  it.each([
    { locale: 'en' as const, shown: ['Denied by the user', '用户拒绝'] },
    { locale: 'zh' as const, shown: ['用户拒绝', '用户拒绝'] },
  ])('a denied call of a member in the $locale window', async ({ locale, shown }) => {
    useApp.setState({ locale });
    const tool = (id: string, isError: boolean) => ({ kind: 'tool', toolUseId: id, name: 'Bash', input: {}, status: isError ? 'err' : 'ok', result: '用户拒绝', isError });
    bridge.answer('get_group_transcript', [rec(1, 1, { content: '好', segments: [tool('t1', true), tool('t2', false), { kind: 'text', text: '好' }] })]);
    render(<GroupChatPane groupId={7} />);
    await act(flush);
    expect([...screen.getByTestId('gc-member').querySelectorAll('.gc-tool-result')].map((e) => e.textContent)).toEqual(shown);
  });
});
