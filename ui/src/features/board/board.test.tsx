import { describe, it, expect, beforeEach } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import type { BoardCard, Column } from './api';
import { allowedMove, blockers, columnCards, dropPosition, newErrors, positionBetween, visible } from './model';
import { BoardView } from './BoardView';
import { useBoard } from './store';
import { setLocale } from '../../i18n';
import { useApp } from '../../services/store';

let nextId = 1;
const card = (column: Column, position: number, patch: Partial<BoardCard> = {}): BoardCard => ({
  id: nextId++,
  title: `c${nextId}`,
  description: '',
  column,
  position,
  priority: 'medium',
  dueDate: null,
  tags: [],
  workspaceId: 1,
  useWorktree: false,
  cliKind: 'claude',
  cliConfig: null,
  taskId: null,
  lastError: null,
  dependsOn: [],
  queuedComments: 0,
  taskWorktreePath: null,
  createdAt: '2024-01-01T00:00:00+00:00',
  updatedAt: '2024-01-01T00:00:00+00:00',
  ...patch,
});

describe('board rules', () => {
  it('positions from the neighbours', () => {
    expect(positionBetween(undefined, undefined)).toBe(1000);
    expect(positionBetween(undefined, 1000)).toBe(0);
    expect(positionBetween(2500, undefined)).toBe(3500);
    expect(positionBetween(1000, 2000)).toBe(1500);
  });

  it('where a dropped card lands, and the drops that are refused', () => {
    const a = card('pending', 1000), b = card('pending', 2000), c = card('pending', 3000);
    const p = card('planning', 1000), r = card('review', 1000), run = card('in_progress', 1000);
    const cards = [a, b, c, p, r, run];
    // From below within the column: after the target; from above or elsewhere: before it.
    expect(dropPosition(cards, c, { column: 'pending', beforeCardId: a.id })).toEqual({ column: 'pending', position: 2000 / 2 + 1000 / 2 });
    expect(dropPosition(cards, a, { column: 'pending', beforeCardId: c.id })).toEqual({ column: 'pending', position: 2500 });
    expect(dropPosition(cards, p, { column: 'pending', beforeCardId: a.id })).toEqual({ column: 'pending', position: 0 });
    expect(dropPosition(cards, p, { column: 'pending' })).toEqual({ column: 'pending', position: 4000 });
    expect(dropPosition(cards, r, { column: 'done' })).toEqual({ column: 'done', position: 1000 });
    expect(dropPosition(cards, a, { column: 'pending', beforeCardId: a.id })).toBeNull();
    expect(dropPosition(cards, a, { column: 'review' })).toBeNull();
    expect(dropPosition(cards, a, { column: 'in_progress' })).toBeNull();
    expect(dropPosition(cards, run, { column: 'in_progress', beforeCardId: run.id })).toBeNull();
    expect(dropPosition(cards, card('done', 1), { column: 'planning' })).toBeNull();
    expect(allowedMove('review', 'done')).toBe(true);
    expect(allowedMove('in_progress', 'in_progress')).toBe(true);
  });

  it('orders, filters, blocks and reports new failures', () => {
    const old = card('done', 1, { updatedAt: '2024-01-01T00:00:00+00:00' });
    const fresh = card('done', 2, { updatedAt: '2024-03-01T00:00:00+00:00' });
    expect(columnCards([old, fresh], 'done').map((c) => c.id)).toEqual([fresh.id, old.id]);
    const dep = card('review', 1, { title: '前置' });
    const waiting = card('pending', 1, { dependsOn: [dep.id, 999, fresh.id] });
    expect(blockers(waiting, [dep, waiting, fresh])).toEqual(['前置']);
    expect(visible(waiting, [waiting.id], { workspaceId: 1, tag: null, priority: 'medium' })).toBe(true);
    expect(visible(waiting, [], { workspaceId: null, tag: null, priority: null })).toBe(false);
    expect(visible(waiting, null, { workspaceId: null, tag: 'x', priority: null })).toBe(false);
    const failed = card('review', 1, { lastError: 'boom', title: 'f' });
    expect(newErrors(new Map([[failed.id, null]]), [failed])).toEqual([['f', 'boom']]);
    expect(newErrors(new Map([[failed.id, 'boom']]), [failed])).toEqual([]);
  });
});

describe('the board view', () => {
  beforeEach(() => {
    setLocale('zh');
    useBoard.setState({ cards: [], loaded: false, maxConcurrent: 2, dialog: null });
  });

  it('five columns with their counts; done shows ten until it is expanded', async () => {
    const done = Array.from({ length: 12 }, (_, i) => card('done', i, { updatedAt: `2024-01-${String(i + 1).padStart(2, '0')}` }));
    const bridge = new FakeBridge().install();
    bridge.answer('board_list_cards', () => [card('planning', 1000), ...done]);
    bridge.answer('board_get_config', () => ({ maxConcurrent: 3 }));
    render(<BoardView />);
    await act(() => flush());
    const col = screen.getByTestId('board-column-done');
    expect(col.querySelectorAll('[data-testid="board-card"]')).toHaveLength(10);
    expect(screen.getByTestId('board-show-rest').textContent).toBe('显示其余 2 张');
    expect(screen.getByTestId('board-column-in_progress').textContent).toContain('暂无任务');
    expect((screen.getByTestId('board-max') as HTMLSelectElement).value).toBe('3');
    act(() => screen.getByTestId('board-show-rest').click());
    expect(col.querySelectorAll('[data-testid="board-card"]')).toHaveLength(12);
  });
});

describe('the dependency graph', () => {
  it('lays prerequisites left of the cards that wait for them, arrows only between shown cards', async () => {
    const { layoutGraph, neighbours, shortTitle } = await import('./layout');
    const a = card('done', 1, { title: 'a' });
    const b = card('pending', 1, { title: 'b', dependsOn: [a.id] });
    const c = card('pending', 2, { title: 'c', dependsOn: [b.id, 12345] });
    const lone = card('planning', 1, { title: 'lone' });
    const g = layoutGraph([a, b, c, lone]);
    const x = (id: number) => g.nodes.find((n) => n.card.id === id)!.x;
    expect(x(a.id)).toBeLessThan(x(b.id));
    expect(x(b.id)).toBeLessThan(x(c.id));
    expect(g.edges.map((e) => [e.from, e.to])).toEqual([
      [a.id, b.id],
      [b.id, c.id],
    ]);
    expect([...neighbours(g, b.id)].sort()).toEqual([a.id, b.id, c.id].sort());
    expect(shortTitle('一二三四五六七八九十一二三四五')).toBe('一二三四五六七八九十一二三四…');
    expect(shortTitle('short')).toBe('short');
  });
});

describe('tiles and the dialog with a task', () => {
  it('a running task pulses on its tile; a missing worktree is let go when the card opens', async () => {
    setLocale('zh');
    const { taskViews } = await import('../../services/taskViews');
    const { CardDialog } = await import('./CardDialog');
    const withTask = card('review', 1000, { taskId: 77, taskWorktreePath: '/w/.claude/worktrees/wt-0000abcd', useWorktree: true });
    const bridge = new FakeBridge().install();
    bridge.answer('board_list_cards', () => [withTask]);
    bridge.answer('board_get_config', () => ({ maxConcurrent: 2 }));
    bridge.answer('board_list_comments', () => []);
    bridge.answer('get_new_task_config', () => ({ model: 'opus', effort: 'max', permission_mode: 'default', cli_kind: 'claude' }));
    bridge.answer('reconcile_task_worktree', () => ({ task: {}, worktreeStatus: 'missing' }));
    bridge.answer('set_task_worktree', () => ({}));
    bridge.answer('board_update_card', () => null);
    taskViews.setState((s) => ({ views: { ...s.views, 77: { ...s.views[77], runState: 'running' } as never } }));
    useBoard.setState({ cards: [withTask], loaded: true, maxConcurrent: 2, dialog: null });
    render(<BoardView />);
    await act(() => flush());
    expect(screen.getByTestId('board-running')).toBeTruthy();
    render(<CardDialog which={withTask.id} onClose={() => {}} />);
    await act(() => flush(10));
    expect(screen.getByTestId('board-worktree-released').textContent).toBe('worktree 已释放,已回退主分支');
    expect(bridge.called('set_task_worktree')[0]!.args).toEqual({ taskId: 77, worktreePath: null });
    expect((bridge.called('board_update_card')[0]!.args as { input: { useWorktree: boolean } }).input.useWorktree).toBe(false);
  });
});

describe('saving a card with a task', () => {
  it('applies the card\'s Claude Code settings to its task', async () => {
    setLocale('zh');
    const { CardDialog } = await import('./CardDialog');
    const { fireEvent } = await import('@testing-library/react');
    const bound = card('review', 1000, { taskId: 88, cliConfig: { model: 'sonnet', effort: 'low', permission_mode: 'plan', cli_kind: 'claude', provider_id: null } });
    const bridge = new FakeBridge().install();
    bridge.answer('board_list_cards', () => [bound]);
    bridge.answer('board_get_config', () => ({ maxConcurrent: 2 }));
    bridge.answer('board_list_comments', () => []);
    bridge.answer('board_update_card', () => null);
    bridge.answer('update_task_config', () => ({}));
    useApp.setState({ workspaces: [{ id: 1, name: 'w', path: '/w' } as never] });
    useBoard.setState({ cards: [bound], loaded: true, maxConcurrent: 2, dialog: null });
    render(<CardDialog which={bound.id} onClose={() => {}} />);
    await act(() => flush());
    fireEvent.change(screen.getByTestId('board-agent-effort'), { target: { value: 'high' } });
    fireEvent.click(screen.getByTestId('board-save'));
    await act(() => flush(10));
    expect((bridge.called('board_update_card')[0]!.args as { input: { cliConfig: { effort: string } } }).input.cliConfig.effort).toBe('high');
    expect(bridge.called('update_task_config')[0]!.args).toEqual({
      taskId: 88, model: 'sonnet', effort: 'high', permissionMode: 'plan', cliKind: 'claude', providerId: null, providerModel: null,
    });
  });

  it('shows each family by name and each effort and permission by its phrase with the value beside it', async () => {
    setLocale('en');
    const { CardDialog } = await import('./CardDialog');
    const bound = card('review', 1000, { taskId: 88, cliConfig: { model: 'sonnet', effort: 'xhigh', permission_mode: 'bypassPermissions', cli_kind: 'claude', provider_id: null } });
    const bridge = new FakeBridge().install();
    bridge.answer('board_list_cards', () => [bound]);
    bridge.answer('board_get_config', () => ({ maxConcurrent: 2 }));
    bridge.answer('board_list_comments', () => []);
    useApp.setState({ workspaces: [{ id: 1, name: 'w', path: '/w' } as never] });
    useBoard.setState({ cards: [bound], loaded: true, maxConcurrent: 2, dialog: null });
    render(<CardDialog which={bound.id} onClose={() => {}} />);
    await act(() => flush());
    const shown = (testId: string) => {
      const select = screen.getByTestId(testId) as HTMLSelectElement;
      return select.options[select.selectedIndex]!.textContent;
    };
    expect(shown('board-field-cli')).toBe('Claude Code');
    expect(shown('board-agent-effort')).toBe('Extra high (xhigh)');
    expect(shown('board-agent-permission_mode')).toBe('Skip every permission check (bypassPermissions)');
    setLocale('zh');
  });

  const base = { model: 'opus', effort: 'max', permission_mode: 'default', provider_id: null, provider_model: null };
  it.each([
    {
      family: 'codex', cfg: { codex_effort: 'low', codex_approval: 'readOnly' }, change: ['codex_effort', 'high'],
      calls: [['update_task_codex_config', { taskId: 88, effort: 'high', approval: 'readOnly' }], ['update_task_codex_model', { taskId: 88, model: null, providerId: null, providerModel: null }]],
    },
    {
      family: 'opencode', cfg: { opencode_model: 'p/m', opencode_provider_id: 'p', opencode_provider_model: 'm', opencode_effort: 'minimal', opencode_permission: null }, change: ['opencode_permission', 'ask'],
      calls: [
        ['update_task_opencode_model', { taskId: 88, model: 'p/m', providerId: 'p', providerModel: 'm' }],
        ['update_task_opencode_effort', { taskId: 88, effort: 'minimal' }],
        ['update_task_opencode_permission', { taskId: 88, permission: 'ask' }],
      ],
    },
    {
      family: 'opencode', cfg: { opencode_effort: 'default', opencode_permission: null }, change: null,
      calls: [['update_task_opencode_model', { taskId: 88, model: null, providerId: null, providerModel: null }], ['update_task_opencode_effort', null], ['update_task_opencode_permission', null]],
    },
    {
      family: 'qoder', cfg: { qoder_model: 'lite', qoder_effort: null, qoder_permission: 'auto' }, change: ['qoder_effort', 'xhigh'],
      calls: [['set_task_qoder_model', { taskId: 88, model: 'lite' }], ['set_task_qoder_effort', { taskId: 88, effort: 'xhigh' }], ['set_task_qoder_permission', { taskId: 88, permission: 'auto' }]],
    },
    {
      family: 'pi', cfg: { pi_provider: 'p', pi_model: 'm', pi_thinking: 'high' }, change: ['pi_thinking', 'default'],
      calls: [['set_task_pi_config', { taskId: 88, provider: 'p', model: 'm', thinking: null }]],
    },
    {
      family: 'kimi', cfg: { kimi_model: 'kimi-code/k3' }, change: ['kimi_mode', 'plan'], testId: 'board-agent-kimi-mode',
      calls: [['update_task_kimi_model', { taskId: 88, model: 'kimi-code/k3' }], ['update_task_kimi_mode', { taskId: 88, mode: 'plan' }], ['update_task_kimi_thinking', { taskId: 88, thinking: null }]],
    },
    {
      family: 'hermes', cfg: { hermes_model: 'p/m', hermes_provider_id: 'p', hermes_provider_model: 'm' }, change: null,
      calls: [['set_task_hermes_model', { taskId: 88, model: 'p/m', providerId: 'p', providerModel: 'm' }]],
    },
  ] as Array<{ family: string; cfg: Record<string, unknown>; change: readonly [string, string] | null; testId?: string; calls: ReadonlyArray<readonly [string, unknown]> }>)('a $family card: its selectors, then its family and settings on the task', async ({ family, cfg, change, testId, calls }) => {
    setLocale('zh');
    const { CardDialog } = await import('./CardDialog');
    const { fireEvent } = await import('@testing-library/react');
    const bound = card('review', 1000, { taskId: 88, cliKind: family, cliConfig: { ...base, ...cfg, cli_kind: family } });
    const bridge = new FakeBridge().install();
    bridge.answer('board_list_cards', () => [bound]);
    bridge.answer('board_get_config', () => ({ maxConcurrent: 2 }));
    bridge.answer('board_list_comments', () => []);
    bridge.answer('board_update_card', () => null);
    for (const cmd of ['update_task_config', 'update_task_codex_model', 'update_task_opencode_model', 'update_task_kimi_model', 'update_task_kimi_mode', 'update_task_kimi_thinking', 'set_task_hermes_model', 'list_model_providers', 'update_task_codex_config', 'update_task_opencode_effort', 'update_task_opencode_permission', 'set_task_qoder_model', 'set_task_qoder_effort', 'set_task_qoder_permission', 'set_task_pi_config', 'pi_thinking_levels']) {
      bridge.answer(cmd, () => ({}));
    }
    useApp.setState({ workspaces: [{ id: 1, name: 'w', path: '/w' } as never] });
    useBoard.setState({ cards: [bound], loaded: true, maxConcurrent: 2, dialog: null });
    render(<CardDialog which={bound.id} onClose={() => {}} />);
    await act(() => flush());
    if (change) fireEvent.change(screen.getByTestId(testId ?? `board-agent-${change[0]}`), { target: { value: change[1] } });
    fireEvent.click(screen.getByTestId('board-save'));
    await act(() => flush(10));
    const saved = (bridge.called('board_update_card')[0]!.args as { input: { cliConfig: Record<string, unknown> } }).input.cliConfig;
    expect(saved.cli_kind).toBe(family);
    if (change) expect(saved[change[0]]).toBe(change[1] === 'default' ? null : change[1]);
    expect((bridge.called('update_task_config')[0]!.args as { cliKind: string }).cliKind).toBe(family);
    for (const [cmd, args] of calls) expect(bridge.called(cmd).map((c) => c.args)).toEqual(args === null ? [] : [args]);
  });

  it.each([
    ['pi', 'default'],
    ['claude', 'bypassPermissions'],
    ['codex', 'bypassPermissions'],
  ])('a %s card without a permission mode of its own gives its task the family\'s unset one, %s', async (family, permissionMode) => {
    const { applyAgentToTask } = await import('./agent');
    const bridge = new FakeBridge().install();
    for (const cmd of ['update_task_config', 'update_task_codex_config', 'update_task_codex_model', 'set_task_pi_config']) bridge.answer(cmd, () => ({}));
    await applyAgentToTask(88, family, { cli_kind: family });
    expect(bridge.called('update_task_config')[0]!.args).toMatchObject({ taskId: 88, model: 'opus', effort: 'max', permissionMode, cliKind: family });
  });
});

describe('the card conversation', () => {
  it('folds the steps between messages', async () => {
    const { foldTranscript } = await import('./model');
    expect(
      foldTranscript([
        { role: 'user', text: 'go' },
        { role: 'thinking', text: 'hm' },
        { role: 'tool_call', name: 'Bash' },
        { role: 'assistant', text: '' },
        { role: 'tool_call', name: 'Read' },
        { role: 'assistant', text: 'done' },
      ]),
    ).toEqual([
      { kind: 'message', role: 'user', text: 'go' },
      { kind: 'fold', count: 3, names: ['thinking', 'Bash', 'Read'] },
      { kind: 'message', role: 'assistant', text: 'done' },
    ]);
  });
});

describe('which tasks wait, how far a press goes before it drags, which cards a column mounts', () => {
  it('the listing seeds the open prompts; the followed tasks\' events keep them', async () => {
    const { nextWaiting, waitingFromListing, followedTasks } = await import('./waiting');
    const a = card('review', 1, { taskId: 5, taskWaiting: true });
    const b = card('in_progress', 2, { taskId: 6 });
    const c = card('planning', 3, { taskId: 7, taskWaiting: false });
    const d = card('pending', 4, { taskId: null });
    let w = waitingFromListing([a, b, c, d]);
    expect([...w.keys()]).toEqual([5]);
    expect(followedTasks([c, a, b, d])).toEqual([5, 6]);
    const steps: Array<[number, Record<string, unknown>, number[]]> = [
      [6, { kind: 'assistant_text', text: 'x' }, [5]],
      [6, { kind: 'permission_request', request_id: 'p1' }, [5, 6]],
      [6, { kind: 'ask_user_question', request_id: 'q1' }, [5, 6]],
      [6, { kind: 'interaction_resolved', request_id: 'p1' }, [5, 6]], // the question still waits
      [6, { kind: 'interaction_resolved', request_id: 'q1' }, [5]],
      [5, { kind: 'interaction_resolved', request_id: 'whatever' }, []], // the listing's prompt had no id
      [5, { kind: 'permission_request', request_id: 'p2' }, [5]],
      [5, { kind: 'result' }, []],
    ];
    for (const [task, ev, want] of steps) {
      w = nextWaiting(w, task, ev);
      expect([...w.keys()].sort()).toEqual(want);
    }
    expect(nextWaiting(w, 5, { kind: 'tool_use' })).toBe(w);
  });

  it('a drag starts at 6 px of travel; a column mounts the cards on screen and a margin around them', async () => {
    const { dragStarted, windowOf, TILE_SLOT_PX } = await import('./model');
    expect([dragStarted(5, 0), dragStarted(0, -5.9), dragStarted(4, 4), dragStarted(6, 0), dragStarted(0, -6)]).toEqual([false, false, false, true, true]);
    expect(windowOf(0, 0, 700)).toEqual([0, 0]);
    expect(windowOf(5, 0, 700)).toEqual([0, 5]);
    const [first, end] = windowOf(10_000, 500 * TILE_SLOT_PX, 10 * TILE_SLOT_PX);
    expect(first).toBe(492);
    expect(end).toBe(518);
    expect(windowOf(10_000, 10_000 * TILE_SLOT_PX, 700)[1]).toBe(10_000);
  });
});
