import { describe, it, expect, vi, beforeEach } from 'vitest';
import { FakeBridge, flush } from '../test/fakeBridge';

vi.mock('./sounds', async (orig) => ({ ...(await orig<typeof import('./sounds')>()), playChime: vi.fn() }));

import { playChime, SUCCESS_TONES, ERROR_TONES } from './sounds';
import { useApp } from './store';
import { useToasts } from './toasts';
import { useFileTabs } from './fileTabs';
import { useWindowData, initialWindowData } from './windowData';
import { taskViews, viewOf, patchView, emptyView } from './taskViews';
import * as G from './globalEvents';
import { checkForUpdate, foldDownload, installUpdate } from './updater';
import { makeTask } from '../test/tasks';

const mkTask = makeTask;

const toastTitles = () => useToasts.getState().toasts.map((x) => x.title);
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  useFileTabs.setState({ tabs: [], activeTabId: null });
  useWindowData.setState(initialWindowData());
  taskViews.setState({ views: {}, bgTasks: {}, schedules: {}, allSchedules: null });
  useApp.setState({ tasksByWs: { 1: [mkTask(1), mkTask(2, { status: 'success' })] }, soundEnabled: true, locale: 'zh' });
  vi.mocked(playChime).mockClear();
});

describe('task status', () => {
  it.each([
    { name: 'repeat of the current status plays nothing', task: 2, status: 'success', tones: null },
    { name: 'idle to success plays the success chime', task: 1, status: 'success', tones: SUCCESS_TONES },
    { name: 'idle to error plays the error chime', task: 1, status: 'error', tones: ERROR_TONES },
    { name: 'running plays nothing', task: 1, status: 'running', tones: null },
  ])('$name', ({ task, status, tones }) => {
    G.handleTaskStatus({ taskId: task, status });
    if (tones) expect(playChime).toHaveBeenCalledWith(tones, true);
    else expect(playChime).not.toHaveBeenCalled();
    expect(useApp.getState().findTask(task)!.status).toBe(status);
  });

  it('running marks the task running; success ends it', () => {
    G.handleTaskStatus({ taskId: 1, status: 'running' });
    expect(viewOf(taskViews, 1).runState).toBe('running');
    G.handleTaskStatus({ taskId: 1, status: 'success' });
    expect(viewOf(taskViews, 1).runState).toBe('idle');
  });

  it('an error status during automatic compaction reads as running', () => {
    patchView(taskViews, 1, () => ({ ...emptyView(), runState: 'running' }));
    bridge.answer('send_message', null);
    G.router.handle(1, { kind: 'assistant_text', text: 'prompt is too long' });
    G.router.handle(1, { kind: 'result', is_error: true });
    G.handleTaskStatus({ taskId: 1, status: 'error' });
    expect(useApp.getState().findTask(1)!.status).toBe('running');
    expect(viewOf(taskViews, 1).runState).toBe('running');
    expect(playChime).not.toHaveBeenCalled();
    expect(bridge.called('send_message')[0]!.args).toEqual({ taskId: 1, parts: [{ kind: 'text', text: '/compact' }], displaySegments: [], userOrdinal: null });
  });
});

describe('window attention', () => {
  const attention = () => bridge.called('plugin:window|request_user_attention').map((c) => c.args.value);
  it.each([
    { name: 'a focused, visible window is left alone', focused: true, task: 1, status: 'success', want: [] },
    { name: 'success in the background asks for critical attention', focused: false, task: 1, status: 'success', want: [1] },
    { name: 'error in the background asks too', focused: false, task: 2, status: 'error', want: [1] },
    { name: 'a repeated status asks nothing', focused: false, task: 2, status: 'success', want: [] },
  ])('$name', async ({ focused, task, status, want }) => {
    bridge.answer('plugin:window|request_user_attention', null);
    const spy = vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
    G.handleTaskStatus({ taskId: task, status });
    await flush();
    expect(attention()).toEqual(want);
    spy.mockRestore();
  });

  it('gaining focus clears the request', async () => {
    bridge.answer('plugin:window|request_user_attention', null);
    const stop = G.startWindowHandlers();
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(attention()).toEqual([null]);
    stop();
  });
});

describe('open-with', () => {
  it('a missing path shows its toast and opens nothing; the others open as workspace or outside tabs', async () => {
    bridge
      .answer('take_pending_open_files', ['/ws/a.txt', '/gone.txt', '/tmp/b.txt', '/dir'])
      .answer('stat_path', ({ absPath }: Record<string, unknown>) => ({ exists: absPath !== '/gone.txt', isFile: absPath !== '/dir' }))
      .answer('locate_in_workspaces', ({ absPath }: Record<string, unknown>) => (absPath === '/ws/a.txt' ? { wsId: 1, relPath: 'a.txt' } : null))
      .answer('read_text_abs', ({ absPath }: Record<string, unknown>) => ({ text: `text of ${absPath}` }));
    await G.takeOpenWithFiles();
    expect(toastTitles()).toEqual(['文件不存在或已被移动：/gone.txt', '文件不存在或已被移动：/dir']);
    const tabs = useFileTabs.getState().tabs;
    expect(tabs.map((x) => [x.absPath, x.wsId, x.relPath, x.status, x.text])).toEqual([
      ['/ws/a.txt', 1, 'a.txt', 'ready', 'text of /ws/a.txt'],
      ['/tmp/b.txt', null, null, 'ready', 'text of /tmp/b.txt'],
    ]);
    expect(useApp.getState().filePanelOpen).toBe(true);
  });

  it('a path the backend cannot stat is opened, and its tab shows the read error', async () => {
    bridge.answer('take_pending_open_files', ['/x/unstatable.txt']);
    await G.takeOpenWithFiles();
    expect(toastTitles()).toEqual([]);
    expect(useFileTabs.getState().tabs.map((x) => [x.absPath, x.status, x.error])).toEqual([
      ['/x/unstatable.txt', 'error', 'command read_text_abs is not available in this build'],
    ]);
  });

  it('a failed workspace lookup opens the file as an outside tab', async () => {
    bridge.answer('read_text_abs', { text: 'x' });
    await G.openPathsAsTabs(['/x.txt']);
    expect(useFileTabs.getState().tabs[0]).toMatchObject({ wsId: null, status: 'ready' });
  });
});

describe('open files changed outside', () => {
  const open = (absPath: string, text: string, baseline: string) =>
    useFileTabs.setState((s) => ({
      tabs: [...s.tabs, { id: 'file:' + absPath, wsId: 1, relPath: absPath.slice(1), absPath, status: 'ready', baseline, text, pendingDisk: null, deletedOnDisk: false, error: null }],
    }));

  it('reloads clean tabs, keeps edits pending, marks deleted files and reports read failures', async () => {
    open('/clean.txt', 'old', 'old');
    open('/edited.txt', 'mine', 'old');
    open('/gone.txt', 'x', 'x');
    open('/locked.txt', 'x', 'x');
    open('/untouched.txt', 'x', 'x');
    bridge
      .answer('read_text_abs', ({ absPath }: Record<string, unknown>) => {
        if (absPath === '/gone.txt' || absPath === '/locked.txt') throw 'cannot read';
        return { text: 'disk' };
      })
      .answer('stat_path', ({ absPath }: Record<string, unknown>) => ({ exists: absPath !== '/gone.txt', isFile: true }));
    await G.handleOpenFilesChanged(['\\clean.txt', '/edited.txt', '/gone.txt', '/locked.txt']);
    const byPath = Object.fromEntries(useFileTabs.getState().tabs.map((x) => [x.absPath, x]));
    expect(byPath['/clean.txt']).toMatchObject({ text: 'disk', baseline: 'disk', pendingDisk: null });
    expect(byPath['/edited.txt']).toMatchObject({ text: 'mine', baseline: 'old', pendingDisk: 'disk' });
    expect(byPath['/gone.txt']).toMatchObject({ deletedOnDisk: true });
    expect(byPath['/locked.txt']).toMatchObject({ deletedOnDisk: false, text: 'x' });
    expect(toastTitles()).toEqual(['重新读取文件失败']);
    expect(bridge.called('read_text_abs').map((c) => c.args.absPath)).not.toContain('/untouched.txt');
  });

  it('a late answer to an earlier change does not overwrite what a later change read', async () => {
    open('/a.txt', 'saved', 'saved');
    let answerFirst: (v: unknown) => void = () => {};
    let reads = 0;
    bridge.answer('read_text_abs', () => (++reads === 1 ? new Promise((r) => (answerFirst = r)) : { text: 'changed outside' }));
    const first = G.handleOpenFilesChanged(['/a.txt']);
    const second = G.handleOpenFilesChanged(['/a.txt']);
    await flush();
    answerFirst({ text: 'saved again' });
    await Promise.all([first, second]);
    expect(useFileTabs.getState().tabs.find((x) => x.absPath === '/a.txt')).toMatchObject({ text: 'changed outside', baseline: 'changed outside' });
  });
});

describe('git changes', () => {
  it('marks the active task whose worktree vanished and clears a vanished draft worktree', () => {
    useApp.setState({ tasksByWs: { 1: [mkTask(1, { worktree_path: 'C:/r/wt-a' })] } });
    const s = useApp.getState();
    s.loadTaskIntoPane(s.selectedPaneId, 1);
    G.handleGitChanged({ wsId: 1, snapshot: { worktrees: [{ path: 'c:\\r\\WT-A\\' }] } });
    expect(useWindowData.getState().missingWorktreeTaskId).toBeNull();
    useWindowData.setState({ absentByWs: { 1: ['x.ts'] } });
    G.handleGitChanged({ wsId: 1, snapshot: { worktrees: [{ path: 'C:/r' }], workingInsertions: 3 } });
    expect(useWindowData.getState().missingWorktreeTaskId).toBe(1);
    expect(useWindowData.getState().gitByWs[1]).toMatchObject({ workingInsertions: 3 });
    expect(useWindowData.getState().absentByWs[1]).toBeUndefined();

    useWindowData.setState({ missingWorktreeTaskId: null });
    useApp.getState().newDraftPane();
    const pane = useApp.getState().selectedPaneId;
    useApp.setState((st) => ({ paneDrafts: { ...st.paneDrafts, [pane]: { ...st.paneDrafts[pane]!, workspaceId: 1, worktreePath: '/r/wt-b' } } }));
    G.handleGitChanged({ wsId: 2, snapshot: { worktrees: [] } });
    expect(useApp.getState().paneDrafts[pane]!.worktreePath).toBe('/r/wt-b');
    G.handleGitChanged({ wsId: 1, snapshot: { worktrees: [{ path: '/r' }] } });
    expect(useApp.getState().paneDrafts[pane]!.worktreePath).toBeNull();
    expect(useWindowData.getState().missingWorktreeTaskId).toBeNull();
  });
});

describe('dependency events', () => {
  it('version progress, done and failure with its toast', () => {
    G.handleDepVersion('uv', { phase: 'running', line: 'fetching', percent: 40, version: '0.5' });
    expect(useWindowData.getState().depVersions.uv).toMatchObject({ phase: 'running', percent: 40, line: 'fetching' });
    G.handleDepVersion('uv', { phase: 'done', version: '0.5' });
    expect(useWindowData.getState().depVersions.uv!.phase).toBe('done');
    G.handleDepVersion('pnpm', { phase: 'failed', error: 'no network' });
    expect(toastTitles()).toEqual(['操作失败：no network']);
  });

  it('install lines go to the log; done asks for a restart and refreshes the lists', async () => {
    bridge.answer('dep_list', [{ id: 'codex' }]).answer('cli_status', ({ kind }: Record<string, unknown>) => ({ kind, resolvedPath: null, found: kind === 'codex', manualOverride: null }));
    G.handleDepInstall('codex', { line: 'npm install' });
    expect(useWindowData.getState().depInstalling.codex).toBe(true);
    G.handleDepInstall('codex', { phase: 'done', line: 'ok' });
    await flush();
    const d = useWindowData.getState();
    expect(d.depInstallLogs.codex).toEqual(['npm install', 'ok']);
    expect(d.depInstalling.codex).toBe(false);
    expect(d.depRestartPrompt).toBe('codex');
    expect(d.depList).toEqual([{ id: 'codex' }]);
    expect(d.detectedClis.codex).toEqual({ found: true, resolvedPath: null });
  });
});

describe('account usage poller', () => {
  it('clears the usage of a login that is signed out and stores the others', async () => {
    bridge
      .answer('provider_oauth_status', ({ providerId }: Record<string, unknown>) => ({ loggedIn: providerId !== 'kimi-oauth' }))
      .answer('provider_oauth_usage', ({ providerId }: Record<string, unknown>) => ({ used: providerId }));
    useWindowData.setState({ accountUsage: { 'kimi-oauth': { used: 'stale' } } });
    await G.pollAccountUsage();
    expect(useWindowData.getState().accountUsage).toEqual({ 'claude-oauth': { used: 'claude-oauth' }, 'codex-oauth': { used: 'codex-oauth' }, 'kimi-oauth': null });
    expect(useWindowData.getState().accountUsagePolled).toBe(true);
  });

  it('polls at once and every 300 s while enabled and known, and stops when switched off', async () => {
    vi.useFakeTimers();
    try {
      bridge.answer('provider_oauth_status', { loggedIn: false });
      useApp.setState({ accountUsageEnabled: true, accountUsageEnabledHydrated: false });
      const stop = G.startWindowHandlers();
      const polls = () => bridge.called('provider_oauth_status').length;
      await vi.advanceTimersByTimeAsync(0);
      expect(polls()).toBe(0); // not known yet
      useApp.setState({ accountUsageEnabledHydrated: true });
      await vi.advanceTimersByTimeAsync(0);
      expect(polls()).toBe(3);
      await vi.advanceTimersByTimeAsync(299_000);
      expect(polls()).toBe(3);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(polls()).toBe(6);
      useApp.setState({ accountUsageEnabled: false });
      await vi.advanceTimersByTimeAsync(600_000);
      expect(polls()).toBe(6);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('user turns from elsewhere', () => {
  it('a scheduled run starts a marked user turn and routes the task events to it', async () => {
    G.router.dispose();
    G.handleUserMessage(1, 'nightly check', true);
    expect(viewOf(taskViews, 1)).toMatchObject({ runState: 'running', rows: [{ kind: 'user', text: 'nightly check', scheduled: true }] });
    await flush();
    bridge.emit('event/1', { kind: 'assistant_text', text: 'on it' });
    expect(viewOf(taskViews, 1).rows.map((r) => r.text)).toEqual(['nightly check', 'on it']);
  });

  it('a TUI exit clears the hold and asks for the history again', () => {
    G.handleTaskTui({ taskId: 1, state: 'running', terminalId: 't1', permissionDegraded: true });
    expect(viewOf(taskViews, 1).tui).toEqual({ state: 'running', terminalId: 't1', permissionDegraded: true });
    G.handleTaskTui({ taskId: 1, state: 'exited', terminalId: null });
    expect(viewOf(taskViews, 1)).toMatchObject({ tui: null, historyTick: 1 });
  });
});

describe('slash commands', () => {
  it('an older answer is discarded when a newer request started', async () => {
    let release: ((v: unknown) => void) | null = null;
    bridge.invoke = ((cmd: string, args: Record<string, unknown>) => {
      bridge.calls.push({ cmd, args });
      if (args.cli === 'claude') return new Promise<unknown>((r) => (release = r));
      return Promise.resolve([{ id: 'codex-cmd' }]);
    }) as typeof bridge.invoke;
    const first = G.reloadCommands({ wsId: 1, worktreePath: null, cli: 'claude', taskId: null });
    await G.reloadCommands({ wsId: 1, worktreePath: null, cli: 'codex', taskId: null });
    release!([{ id: 'old' }]);
    await first;
    expect(useWindowData.getState().slashCommands).toEqual([{ id: 'codex-cmd' }]);
  });
});

describe('update checker', () => {
  const setStatus = (status: 'idle' | 'downloading' | 'ready' | 'error') => useApp.setState((s) => ({ update: { ...s.update, status } }));

  it('a check while a download is under way does nothing', async () => {
    setStatus('downloading');
    await checkForUpdate();
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    { name: 'no update gives idle', check: null, install: true, want: 'idle' },
    { name: 'an update is downloaded and ready', check: { version: '1.2.0', body: 'notes' }, install: true, want: 'ready' },
    { name: 'a shell without the updater gives error', check: undefined, install: true, want: 'error' },
    { name: 'a failed download gives error', check: { version: '1.2.0' }, install: false, want: 'error' },
  ])('$name', async ({ check, install, want }) => {
    setStatus('idle');
    if (check !== undefined) bridge.answer('plugin:updater|check', check);
    if (install) bridge.answer('plugin:updater|download_and_install', null);
    await checkForUpdate();
    expect(useApp.getState().update.status).toBe(want);
    if (want === 'ready') expect(useApp.getState().update).toMatchObject({ availableVersion: '1.2.0', availableNotes: 'notes', downloadProgress: 1 });
  });

  it('a manual check that finds nothing says up to date; an automatic one does not', async () => {
    bridge.answer('plugin:updater|check', null);
    setStatus('idle');
    await checkForUpdate(true);
    expect(useApp.getState().update).toMatchObject({ status: 'idle', upToDate: true });
    await checkForUpdate();
    expect(useApp.getState().update).toMatchObject({ status: 'idle', upToDate: false });
  });

  it('the dialog relaunches into the update; a failed relaunch gives error and closes the dialog', async () => {
    useApp.setState((s) => ({ update: { ...s.update, status: 'ready', dialogOpen: true } }));
    bridge.answer('plugin:process|restart', null);
    await installUpdate();
    expect(bridge.called('plugin:process|restart')).toHaveLength(1);
    expect(useApp.getState().update).toMatchObject({ status: 'ready', dialogOpen: true });
    bridge.answers.delete('plugin:process|restart');
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await installUpdate();
    err.mockRestore();
    expect(useApp.getState().update).toMatchObject({ status: 'error', dialogOpen: false });
  });

  it('download progress is received bytes over the announced length, clamped', () => {
    let p = foldDownload({ received: 0, total: null }, { event: 'Progress', data: { chunkLength: 10 } });
    expect(p).toEqual({ received: 10, total: null });
    p = foldDownload(p, { event: 'Started', data: { contentLength: 200 } });
    p = foldDownload(p, { event: 'Progress', data: { chunkLength: 50 } });
    expect(p).toEqual({ received: 50, total: 200 });
  });
});

describe('unread marks', () => {
  const marked = () => bridge.called('mark_task_unread').map((c) => c.args);
  it.each([
    { name: 'a background task that finishes is marked', active: 2, task: 1, status: 'success', want: [{ taskId: 1, unread: true }] },
    { name: 'a background task that fails is marked', active: null, task: 2, status: 'error', want: [{ taskId: 2, unread: true }] },
    { name: 'the task in the focused pane is not', active: 1, task: 1, status: 'success', want: [] },
    { name: 'starting a turn is not a reason', active: null, task: 1, status: 'running', want: [] },
    { name: 'a repeated status is not either', active: null, task: 2, status: 'success', want: [] },
  ])('$name', async ({ active, task, status, want }) => {
    bridge.answer('mark_task_unread', null);
    useApp.setState({ activeTaskId: active });
    G.handleTaskStatus({ taskId: task, status });
    await flush();
    expect(marked()).toEqual(want);
    expect(useApp.getState().findTask(task)!.unread).toBe(want.length > 0);
  });

  it('a permission prompt in a background task marks it once; selecting the task clears the mark', async () => {
    bridge.answer('mark_task_unread', null);
    useApp.setState({ activeTaskId: null });
    patchView(taskViews, 1, () => ({ ...emptyView(), runState: 'running' }));
    const prompt = { kind: 'permission_request', request_id: 'r1', tool_name: 'Bash', input: {} };
    G.router.handle(1, prompt);
    G.router.handle(1, { ...prompt, request_id: 'r2' });
    await flush();
    expect(marked()).toEqual([{ taskId: 1, unread: true }]);
    expect(useApp.getState().findTask(1)!.unread).toBe(true);

    const s = useApp.getState();
    s.loadTaskIntoPane(s.selectedPaneId, 1);
    await flush();
    expect(marked()).toEqual([
      { taskId: 1, unread: true },
      { taskId: 1, unread: false },
    ]);
    expect(useApp.getState().findTask(1)!.unread).toBe(false);
  });
});

describe('run states of a listing', () => {
  const listing = () => [
    mkTask(10),
    mkTask(11, { status: 'success' }),
    mkTask(12, { status: 'error' }),
    mkTask(13, { status: 'running' }),
    mkTask(14, { status: 'waiting' }),
  ];

  it('only running and waiting tasks get a view; the idle ones read as idle, take no events and are not listened to', async () => {
    G.router.dispose();
    G.seedRunStates(listing());
    expect(Object.keys(taskViews.getState().views).map(Number).sort()).toEqual([13, 14]);
    expect([10, 11, 12, 13, 14].map((id) => G.runStateOf(id))).toEqual(['idle', 'idle', 'idle', 'running', 'waiting']);
    await flush();
    expect([...bridge.handlers].filter(([n, hs]) => n.startsWith('event/') && hs.size > 0).map(([n]) => n).sort()).toEqual(['event/13', 'event/14']);
    bridge.emit('event/10', { kind: 'assistant_text', text: 'stray' });
    expect(viewOf(taskViews, 10).rows).toEqual([]);
    expect(taskViews.getState().views[10]).toBeUndefined();
  });

  it('a view the page already has is kept; a task seen idle before enters running when a later listing says so', () => {
    patchView(taskViews, 13, () => ({ runState: 'idle', rows: [{ kind: 'user', text: 'hi' }] }));
    G.seedRunStates(listing());
    expect(viewOf(taskViews, 13)).toMatchObject({ runState: 'idle', rows: [{ kind: 'user', text: 'hi' }] });
    G.seedRunStates([mkTask(10, { status: 'running' })]);
    expect(G.runStateOf(10)).toBe('running');
  });

  it('a listing of idle tasks changes nothing', () => {
    const before = taskViews.getState();
    G.seedRunStates(Array.from({ length: 5000 }, (_, i) => mkTask(100 + i, { status: i % 2 ? 'success' : 'idle' })));
    expect(taskViews.getState()).toBe(before);
  });
});
