import { describe, it, expect, vi } from 'vitest';
import { TaskEventRouter, type RouterDeps } from './taskRouter';
import { createTaskViews, patchView, viewOf, startUserTurn, applyBgTask, emptyView, type TaskViewsStore } from './taskViews';
import type { DisplayEvent, Task } from './types';
import type { WorktreeEntry } from './eventRules';
import { flush } from '../test/fakeBridge';
import { makeTask } from '../test/tasks';

const task = (id: number, over: Partial<Task> = {}): Task => makeTask(id, { workspace_id: 7, status: 'running', ...over });

interface Harness {
  router: TaskEventRouter;
  views: TaskViewsStore;
  tasks: Map<number, Task>;
  handlers: Map<number, (ev: DisplayEvent) => void>;
  unsubscribed: number[];
  subscribeCalls: number[];
  resolveSubscribe: Map<number, () => void>;
  sent: Array<{ taskId: number; text: string }>;
  toasts: string[];
  deps: RouterDeps;
  /** How an OpenCode task's session moves with its folder. */
  moveSession: ReturnType<typeof vi.fn>;
  compactOn: { value: boolean };
}

function harness(opts: { deferSubscribe?: boolean; worktrees?: WorktreeEntry[] } = {}): Harness {
  const views = createTaskViews();
  const tasks = new Map<number, Task>();
  const handlers = new Map<number, (ev: DisplayEvent) => void>();
  const unsubscribed: number[] = [];
  const subscribeCalls: number[] = [];
  const resolveSubscribe = new Map<number, () => void>();
  const sent: Array<{ taskId: number; text: string }> = [];
  const toasts: string[] = [];
  const compactOn = { value: true };
  const moveSession = vi.fn(async (taskId: number, dir: string) => ({ ...tasks.get(taskId)!, worktree_path: dir }));
  const deps: RouterDeps = {
    views,
    subscribe: (taskId, h) => {
      subscribeCalls.push(taskId);
      const unsub = () => unsubscribed.push(taskId);
      if (!opts.deferSubscribe) {
        handlers.set(taskId, h);
        return Promise.resolve(unsub);
      }
      return new Promise((resolve) =>
        resolveSubscribe.set(taskId, () => {
          handlers.set(taskId, h);
          resolve(unsub);
        }),
      );
    },
    sendMessage: vi.fn(async (taskId: number, parts: unknown[]) => {
      sent.push({ taskId, text: (parts[0] as { text: string }).text });
    }),
    worktreeList: vi.fn(async () => opts.worktrees ?? []),
    setTaskWorktree: vi.fn(async (taskId: number, p: string | null) => ({ ...tasks.get(taskId)!, worktree_path: p })),
    sessionMover: (t) => (t.cli_kind === 'opencode' ? moveSession : undefined),
    findTask: (id) => tasks.get(id),
    allTasks: () => [...tasks.values()],
    upsertTask: (t) => tasks.set(t.id, t),
    autoCompactEnabled: () => compactOn.value,
    followedToast: (target) => toasts.push(`followed:${target}`),
    followFailedToast: (e) => toasts.push(`failed:${e}`),
    requestAttention: vi.fn(),
    log: () => {},
  };
  return { router: new TaskEventRouter(deps), moveSession, views, tasks, handlers, unsubscribed, subscribeCalls, resolveSubscribe, sent, toasts, deps, compactOn };
}

const running = (h: Harness, id: number, t: Partial<Task> = {}) => {
  h.tasks.set(id, task(id, t));
  patchView(h.views, id, () => ({ ...emptyView(), runState: 'running' }));
};

describe('router subscriptions', () => {
  it('listens to running and waiting tasks and background-task holders, once each', async () => {
    const h = harness();
    running(h, 1);
    patchView(h.views, 2, () => ({ runState: 'waiting' }));
    patchView(h.views, 3, () => ({ runState: 'idle' }));
    applyBgTask(h.views, { taskId: 3, bgTaskId: 'b1', status: 'running' });
    patchView(h.views, 4, () => ({ runState: 'idle' }));
    h.router.sync();
    h.router.sync();
    await flush();
    expect(h.subscribeCalls.sort()).toEqual([1, 2, 3]);
    // Task 1 ends, the background task of 3 completes: both are dropped.
    patchView(h.views, 1, () => ({ runState: 'idle' }));
    applyBgTask(h.views, { taskId: 3, bgTaskId: 'b1', status: 'completed' });
    h.router.sync();
    expect(h.unsubscribed.sort()).toEqual([1, 3]);
    expect(h.router.isSubscribed(2)).toBe(true);
  });

  it('does not subscribe twice while a subscription is on its way, and drops one that arrives late', async () => {
    const h = harness({ deferSubscribe: true });
    running(h, 5);
    h.router.sync();
    h.router.sync();
    expect(h.subscribeCalls).toEqual([5]);
    patchView(h.views, 5, () => ({ runState: 'idle' }));
    h.router.sync();
    h.resolveSubscribe.get(5)!();
    await flush();
    expect(h.unsubscribed).toEqual([5]);
    expect(h.router.isSubscribed(5)).toBe(false);
  });
});

describe('router acceptance', () => {
  it.each([
    { name: 'delta for an idle task is dropped', runState: 'idle', bg: false, ev: { kind: 'assistant_delta', text: 'x' }, rows: 0 },
    { name: 'result for the same task is applied', runState: 'idle', bg: false, ev: { kind: 'result', is_error: true, result: 'boom' }, rows: 1 },
    { name: 'system note is always kept', runState: 'idle', bg: false, ev: { kind: 'system_note', text: 'n' }, rows: 1 },
    { name: 'idle task with a running background task keeps deltas', runState: 'idle', bg: true, ev: { kind: 'assistant_delta', text: 'x' }, rows: 1 },
    { name: 'running task keeps assistant text', runState: 'running', bg: false, ev: { kind: 'assistant_text', text: 'hi' }, rows: 1 },
  ] as const)('$name', ({ runState, bg, ev, rows }) => {
    const h = harness();
    h.tasks.set(1, task(1));
    patchView(h.views, 1, () => ({ runState }));
    if (bg) applyBgTask(h.views, { taskId: 1, bgTaskId: 'b', status: 'running' });
    h.router.handle(1, ev as DisplayEvent);
    expect(viewOf(h.views, 1).rows).toHaveLength(rows);
  });

  it('a result while interrupting goes straight to the view and ends the interruption', () => {
    const h = harness();
    running(h, 1);
    patchView(h.views, 1, () => ({ interrupting: true }));
    h.router.handle(1, { kind: 'assistant_text', text: 'Prompt is too long' });
    h.router.handle(1, { kind: 'result', is_error: true, result: 'interrupted' });
    expect(h.sent).toEqual([]);
    expect(viewOf(h.views, 1)).toMatchObject({ interrupting: false, runState: 'idle' });
  });

  it('asks for attention when a routed task asks the user', () => {
    const h = harness();
    running(h, 1);
    h.router.handle(1, { kind: 'permission_request' });
    expect(h.deps.requestAttention).toHaveBeenCalledTimes(1);
    expect(viewOf(h.views, 1).runState).toBe('waiting');
  });
});

describe('automatic compaction', () => {
  const overflow = (h: Harness) => {
    h.router.handle(1, { kind: 'assistant_text', text: 'API Error: PROMPT IS TOO LONG (212000 > 200000)' });
    h.router.handle(1, { kind: 'result', is_error: true, result: 'error' });
  };

  it('replaces the overflow text by the note, sends /compact, continues, finishes', () => {
    const h = harness();
    running(h, 1);
    h.router.handle(1, { kind: 'assistant_text', text: 'earlier answer' });
    overflow(h);
    const v = viewOf(h.views, 1);
    expect(v.rows.map((r) => [r.kind, r.text])).toEqual([
      ['assistant', 'earlier answer'],
      ['note', '上下文已满,已自动压缩并继续'],
    ]);
    expect(v.runState).toBe('running');
    expect(h.router.phaseOf(1)).toBe('compacting');
    expect(h.sent).toEqual([{ taskId: 1, text: '/compact' }]);
    expect(h.deps.sendMessage).toHaveBeenCalledWith(1, [{ kind: 'text', text: '/compact' }], [], null);

    h.router.handle(1, { kind: 'result', is_error: false });
    expect(h.router.phaseOf(1)).toBe('continuing');
    expect(h.sent.map((s) => s.text)).toEqual(['/compact', '请继续之前的任务']);
    expect(viewOf(h.views, 1).runState).toBe('running');

    h.router.handle(1, { kind: 'result', is_error: false });
    expect(h.router.phaseOf(1)).toBe('idle');
    expect(viewOf(h.views, 1).runState).toBe('idle');
    expect(h.sent).toHaveLength(2);
  });

  it('with the feature off the same result is an ordinary error', () => {
    const h = harness();
    h.compactOn.value = false;
    running(h, 1);
    overflow(h);
    expect(h.sent).toEqual([]);
    expect(h.router.phaseOf(1)).toBe('idle');
    const v = viewOf(h.views, 1);
    expect(v.runState).toBe('idle');
    expect(v.rows.map((r) => r.kind)).toEqual(['assistant', 'error']);
  });

  it('an error while compacting gives up and ends the turn', () => {
    const h = harness();
    running(h, 1);
    overflow(h);
    h.router.handle(1, { kind: 'result', is_error: true, result: 'still too long' });
    expect(h.router.phaseOf(1)).toBe('idle');
    expect(viewOf(h.views, 1).runState).toBe('idle');
    expect(h.sent).toHaveLength(1);
  });

  it('a turn the user began with /compact ends with the compacted note, once', () => {
    const h = harness();
    h.tasks.set(1, task(1));
    startUserTurn(h.views, 1, '/compact');
    h.router.handle(1, { kind: 'result', is_error: false });
    expect(viewOf(h.views, 1).rows.map((r) => r.text)).toEqual(['/compact', '对话已压缩']);
    expect(viewOf(h.views, 1).compacted).toBe(true);
    startUserTurn(h.views, 1, 'hello');
    h.router.handle(1, { kind: 'result', is_error: false });
    expect(viewOf(h.views, 1).rows.filter((r) => r.text === '对话已压缩')).toHaveLength(1);
  });
});

describe('worktree follow', () => {
  const worktrees = [
    { path: '/repo', branch: 'main', isMain: true },
    { path: '/repo/../wt-feat', branch: 'feat', isMain: false },
    { path: '/elsewhere/wt-feat', branch: 'feat', isMain: false },
  ];

  it('follows the worktree a bash command added, by its last path component', async () => {
    const h = harness({ worktrees: [{ path: '/repo', branch: 'main', isMain: true }, { path: '/work/wt-feat', branch: 'feat', isMain: false }] });
    running(h, 1);
    h.router.handle(1, { kind: 'tool_use', name: 'Bash', tool_use_id: 'u1', input: { command: 'cd /repo && git worktree add -b feat ../wt-feat' } });
    h.router.handle(1, { kind: 'tool_result', tool_use_id: 'u1', is_error: false, content: 'Preparing worktree' });
    await flush();
    expect(h.deps.worktreeList).toHaveBeenCalledWith(7);
    expect(h.deps.setTaskWorktree).toHaveBeenCalledWith(1, '/work/wt-feat');
    expect(h.tasks.get(1)!.worktree_path).toBe('/work/wt-feat');
    expect(h.toasts).toEqual(['followed:feat']);
  });

  it.each([
    { name: 'failed tool result', result: { is_error: true, content: 'fatal' } },
    { name: 'result of another tool call', result: { is_error: false, content: 'ok', tool_use_id: 'other' } },
  ])('does nothing on a $name', async ({ result }) => {
    const h = harness({ worktrees });
    running(h, 1);
    h.router.handle(1, { kind: 'tool_use', name: 'bash', tool_use_id: 'u1', input: { command: 'git worktree add ../x' } });
    h.router.handle(1, { kind: 'tool_result', tool_use_id: 'u1', ...result });
    await flush();
    expect(h.deps.worktreeList).not.toHaveBeenCalled();
  });

  it('follows EnterWorktree by the path in its result text; a sub-agent call is ignored', async () => {
    const h = harness({ worktrees: [{ path: '/r', branch: 'main', isMain: true }, { path: '/r/.wt/a', branch: 'a', isMain: false }] });
    running(h, 1);
    h.router.handle(1, { kind: 'tool_use', name: 'EnterWorktree', tool_use_id: 'sub', parentToolUseId: 'p' });
    h.router.handle(1, { kind: 'tool_result', tool_use_id: 'sub', content: 'Created worktree at /r/.wt/a on branch a' });
    await flush();
    expect(h.deps.setTaskWorktree).not.toHaveBeenCalled();
    h.router.handle(1, { kind: 'tool_use', name: 'EnterWorktree', tool_use_id: 'e1' });
    h.router.handle(1, { kind: 'tool_result', tool_use_id: 'e1', content: [{ type: 'text', text: 'Created worktree at /r/.wt/a on branch a' }] });
    await flush();
    expect(h.deps.setTaskWorktree).toHaveBeenCalledWith(1, '/r/.wt/a');
  });

  it('an OpenCode task moves its session only after the next result', async () => {
    const h = harness({ worktrees: [{ path: '/r/w', branch: 'w', isMain: false }] });
    running(h, 1, { cli_kind: 'opencode' });
    h.router.handle(1, { kind: 'tool_use', name: 'bash', tool_use_id: 'u', input: { command: 'git worktree add /r/w' } });
    h.router.handle(1, { kind: 'tool_result', tool_use_id: 'u', content: '' });
    await flush();
    expect(h.moveSession).not.toHaveBeenCalled();
    h.router.handle(1, { kind: 'result', is_error: false });
    await flush();
    expect(h.moveSession).toHaveBeenCalledWith(1, '/r/w');
    expect(h.deps.setTaskWorktree).not.toHaveBeenCalled();
  });

  it('a failing follow shows the failure toast', async () => {
    const h = harness({ worktrees: [{ path: '/r/w', branch: null, isMain: false }] });
    running(h, 1);
    (h.deps.setTaskWorktree as ReturnType<typeof vi.fn>).mockRejectedValueOnce('task not found');
    await h.router.follow(1, '/r/w');
    expect(h.toasts).toEqual(['failed:task not found']);
  });

  it('ExitWorktree detaches a task that has a worktree, and only then', async () => {
    const h = harness();
    running(h, 1, { worktree_path: '/r/w' });
    running(h, 2);
    h.router.handle(2, { kind: 'tool_use', name: 'ExitWorktree', tool_use_id: 'x' });
    h.router.handle(1, { kind: 'tool_use', name: 'ExitWorktree', tool_use_id: 'y' });
    await flush();
    expect((h.deps.setTaskWorktree as ReturnType<typeof vi.fn>).mock.calls).toEqual([[1, null]]);
    expect(h.tasks.get(1)!.worktree_path).toBeNull();
  });
});
