import { describe, it, expect, vi, afterEach } from 'vitest';
import { envListToSave, cliPathToSave } from './envVars';
import * as P from '../services/panes';
import { revealPatch } from './timeline';
import { dropTargetAt, worktreeVanished, downloadFraction } from '../services/eventRules';
import { applyDiskChange, watchPaths, watchListScheduler, useFileTabs, type FileTab } from '../services/fileTabs';
import { KeyedSubscriptions } from '../services/keyedSubscriptions';
import { editableTarget, insertAtSelection } from '../services/contextMenu';
import { pickPath, windowControls } from '../services/shellPlugins';
import { fileUriToPath, pathsFromUriList } from '../services/drops';
import { convertFileSrc } from '../services/api';
import { setLaunchSecretForTest } from '../services/launchSecret';
import { FakeBridge, flush } from '../test/fakeBridge';
import type { Task } from '../services/types';

describe('environment variable editor', () => {
  it.each([
    { name: 'blank keys dropped, keys trimmed, values kept', rows: [{ key: ' A ', value: ' v ' }, { key: '  ', value: 'x' }], want: { list: [{ key: 'A', value: ' v ' }] } },
    { name: 'underscore start is a name', rows: [{ key: '_X1', value: '' }], want: { list: [{ key: '_X1', value: '' }] } },
    { name: 'digit start refused at its row', rows: [{ key: 'OK', value: '' }, { key: '1BAD', value: '' }, { key: 'bad-too', value: '' }], want: { invalidIndex: 1 } },
    { name: 'inner blank refused', rows: [{ key: 'MY VAR', value: '' }], want: { invalidIndex: 0 } },
    { name: 'empty list saves empty', rows: [], want: { list: [] } },
  ])('$name', ({ rows, want }) => expect(envListToSave(rows)).toEqual(want));

  it.each([
    { input: '  /usr/bin/claude ', last: null, want: { changed: true, value: '/usr/bin/claude' } },
    { input: 'claude', last: 'claude', want: { changed: false, value: 'claude' } },
    { input: '   ', last: '/x', want: { changed: true, value: null } },
    { input: '', last: null, want: { changed: false, value: null } },
  ])('cli path $input over $last', ({ input, last, want }) => expect(cliPathToSave(input, last)).toEqual(want));
});

describe('terminal toggle', () => {
  const draft = (workspaceId: number | null, cli = 'claude') => ({ ...P.emptyDraft(workspaceId), config: { ...P.DEFAULT_TASK_CONFIG, cli_kind: cli } });
  const task = { kind: 'task' as const, taskId: 1 };
  it.each([
    { name: 'draft without workspace', content: { kind: 'draft' as const }, opts: { draft: draft(null) }, want: 'tui.draftNeedWorkspace' },
    { name: 'draft of codex', content: { kind: 'draft' as const }, opts: { draft: draft(3, 'codex') }, want: 'tui.draftCliUnsupported' },
    { name: 'qoder draft with workspace', content: { kind: 'draft' as const }, opts: { draft: draft(3, 'qoder') }, want: null },
    { name: 'running task held by nothing', content: task, opts: { task: { cli_kind: 'claude' }, runState: 'running' }, want: 'tui.disabledRunning' },
    { name: 'running task held by its TUI', content: task, opts: { task: { cli_kind: 'claude' }, runState: 'running', held: true }, want: null },
    { name: 'codex without a thread', content: task, opts: { task: { cli_kind: 'codex', codex_thread_id: null }, runState: 'idle' }, want: 'tui.disabledNoSession' },
    { name: 'codex with a thread', content: task, opts: { task: { cli_kind: 'codex', codex_thread_id: 't' }, runState: 'idle' }, want: null },
    { name: 'kimi with a session', content: task, opts: { task: { cli_kind: 'kimi', kimi_session_id: 's' }, runState: 'idle' }, want: null },
    { name: 'pi never', content: task, opts: { task: { cli_kind: 'pi' }, runState: 'idle' }, want: 'tui.disabledNoSession' },
  ])('$name', ({ content, opts, want }) => expect(P.terminalToggleBlocker(content, opts)).toBe(want));
});

describe('sidebar reveal', () => {
  const base = {
    taskViewMode: 'grouped' as 'grouped' | 'timeline',
    archiveView: false,
    pinnedCollapsed: true,
    workspaceSectionCollapsed: true,
    tasksSectionCollapsed: true,
    workspaceCollapsed: { 4: true, 5: true } as Record<number, boolean>,
    bucketCollapsed: { today: true, earlier: true } as Record<string, boolean>,
  };
  const now = new Date(2024, 4, 15, 15);
  const task = (over: Partial<Task>) => ({ id: 1, workspace_id: 4, created_at: new Date(2024, 4, 15, 9).toISOString(), last_activity_at: null, pinned_at: null, archived_at: null, ...over }) as Task;
  it.each([
    { name: 'workspace task: section and its workspace', task: task({}), mode: 'grouped', want: { workspaceSectionCollapsed: false, workspaceCollapsed: { 4: false, 5: true } } },
    { name: 'default workspace task: the tasks section', task: task({ workspace_id: 9 }), mode: 'grouped', want: { tasksSectionCollapsed: false } },
    { name: 'pinned task also opens the pinned section', task: task({ workspace_id: 9, pinned_at: 'x' }), mode: 'grouped', want: { pinnedCollapsed: false, tasksSectionCollapsed: false } },
    { name: 'timeline: its bucket', task: task({}), mode: 'timeline', want: { bucketCollapsed: { today: false, earlier: true } } },
  ] as const)('$name', ({ task, mode, want }) => expect(revealPatch(task, { ...base, taskViewMode: mode }, 9, now)).toEqual(want));
  it('nothing to do when everything is open', () => {
    expect(revealPatch(task({}), { ...base, workspaceSectionCollapsed: false, workspaceCollapsed: {} }, 9, now)).toEqual({});
  });
});

describe('drop target', () => {
  it('searches upwards from the point, scaled by the device pixel ratio', () => {
    document.body.innerHTML = '<div data-drop-target="file" id="panel"><p><span id="leaf">x</span></p></div><div data-drop-target="composer" id="c"><b id="in">y</b></div><i id="none"></i>';
    const at = (id: string) => {
      const seen: number[] = [];
      const el = () => document.getElementById(id);
      return { seen, find: (x: number, y: number) => (seen.push(x, y), el()) };
    };
    const a = at('leaf');
    expect(dropTargetAt(200, 100, 2, a.find)).toMatchObject({ kind: 'file', element: document.getElementById('panel') });
    expect(a.seen).toEqual([100, 50]);
    expect(dropTargetAt(1, 1, 1, at('in').find)?.kind).toBe('composer');
    expect(dropTargetAt(1, 1, 1, at('none').find)).toBeNull();
  });
});

describe('rules of smaller handlers', () => {
  it.each([
    { path: null, snap: { worktrees: [] }, want: false },
    { path: '/r/a', snap: {}, want: false },
    { path: '/r/a', snap: { worktrees: [{ path: '/R/A/' }] }, want: false },
    { path: '/r/a', snap: { worktrees: [{ path: '/r' }] }, want: true },
  ])('worktree $path vanished from $snap: $want', ({ path, snap, want }) => expect(worktreeVanished(path, snap)).toBe(want));

  it.each([
    { p: { received: 5, total: null }, want: 0 },
    { p: { received: 50, total: 200 }, want: 0.25 },
    { p: { received: 300, total: 200 }, want: 1 },
    { p: { received: 5, total: 0 }, want: 0 },
  ])('download fraction of $p', ({ p, want }) => expect(downloadFraction(p)).toBe(want));
});

describe('file tabs', () => {
  const tab = (text: string, baseline: string, extra: Partial<FileTab> = {}): FileTab => ({
    id: 'f',
    wsId: 1,
    relPath: 'a',
    absPath: '/a',
    status: 'ready',
    baseline,
    text,
    pendingDisk: null,
    deletedOnDisk: false,
    error: null,
    ...extra,
  });
  it.each([
    { name: 'same as baseline clears the flags', tab: tab('x', 'x', { pendingDisk: 'old', deletedOnDisk: true }), o: { read: true as const, text: 'x' }, want: { text: 'x', pendingDisk: null, deletedOnDisk: false }, failed: false },
    { name: 'no edits: reloaded', tab: tab('x', 'x'), o: { read: true as const, text: 'y' }, want: { text: 'y', baseline: 'y' }, failed: false },
    { name: 'edits: disk text kept pending', tab: tab('mine', 'x'), o: { read: true as const, text: 'y' }, want: { text: 'mine', baseline: 'x', pendingDisk: 'y' }, failed: false },
    { name: 'gone: deleted on disk', tab: tab('x', 'x'), o: { read: false as const, exists: false, error: 'e' }, want: { deletedOnDisk: true }, failed: false },
    { name: 'unreadable but there: read failure', tab: tab('x', 'x'), o: { read: false as const, exists: true, error: 'e' }, want: { deletedOnDisk: false, text: 'x' }, failed: true },
  ])('$name', ({ tab: t0, o, want, failed }) => {
    const r = applyDiskChange(t0, o);
    expect(r.tab).toMatchObject(want);
    expect(r.readFailed).toBe(failed);
  });
  it('the watch list is the sorted set of open text tabs', () => {
    expect(watchPaths([tab('', '', { absPath: '/b' }), tab('', '', { absPath: '/a' }), tab('', '', { absPath: '/b', id: 'g' }), tab('', '', { absPath: '/c', status: 'error' })])).toEqual(['/a', '/b']);
  });
  it('a file typed into right after opening is watched 150 ms after it opened, not after the typing', () => {
    vi.useFakeTimers();
    try {
      const sent: string[][] = [];
      const w = watchListScheduler((p) => sent.push(p), 150);
      const setTabs = (tabs: FileTab[]) => {
        useFileTabs.setState({ tabs });
        w.changed(tabs);
      };
      setTabs([tab('x', 'x', { absPath: '/a' })]);
      // A keystroke every 50 ms for a second: only the text changes.
      for (let i = 1; i <= 20; i++) {
        vi.advanceTimersByTime(50);
        setTabs([tab('x' + 'y'.repeat(i), 'x', { absPath: '/a' })]);
        if (i === 3) expect(sent).toEqual([['/a']]);
      }
      expect(sent).toEqual([['/a']]);
      // A second tab is a new list; a close and reopen within the wait sends nothing new.
      setTabs([tab('', '', { absPath: '/a' }), tab('', '', { absPath: '/b', id: 'b' })]);
      vi.advanceTimersByTime(100);
      setTabs([tab('', '', { absPath: '/a' })]);
      vi.advanceTimersByTime(100);
      expect(sent).toEqual([['/a']]);
      setTabs([tab('', '', { absPath: '/a' }), tab('', '', { absPath: '/b', id: 'b' })]);
      vi.advanceTimersByTime(150);
      expect(sent).toEqual([['/a'], ['/a', '/b']]);
      w.dispose();
    } finally {
      vi.useRealTimers();
      useFileTabs.setState({ tabs: [], activeTabId: null });
    }
  });
});

describe('keyed subscriptions', () => {
  it('subscribes each id once, drops leavers, and ends a late subscription', async () => {
    const ended: number[] = [];
    const resolvers = new Map<number, () => void>();
    const started: number[] = [];
    const subs = new KeyedSubscriptions<number>('test', (id) => {
      started.push(id);
      return new Promise((r) => resolvers.set(id, () => r(() => ended.push(id))));
    });
    subs.sync([1, 2]);
    subs.sync([1, 2]);
    expect(started).toEqual([1, 2]);
    resolvers.get(1)!();
    await flush();
    subs.sync([1]);
    resolvers.get(2)!();
    await flush();
    expect(ended).toEqual([2]);
    expect(subs.has(1)).toBe(true);
    subs.sync([]);
    expect(ended).toEqual([2, 1]);
  });
});

describe('text context menu', () => {
  it.each([
    { html: '<input id="x">', want: true },
    { html: '<input id="x" type="checkbox">', want: false },
    { html: '<input id="x" disabled>', want: false },
    { html: '<textarea id="x" readonly></textarea>', want: false },
    { html: '<div contenteditable="true"><span id="x">a</span></div>', want: true },
    { html: '<button id="x">b</button>', want: false },
  ])('$html → $want', ({ html, want }) => {
    document.body.innerHTML = html;
    const el = document.getElementById('x');
    // jsdom has no editing host support; treat a contenteditable ancestor as editable.
    const host = el?.closest('[contenteditable]') as HTMLElement | null;
    if (host) Object.defineProperty(host, 'isContentEditable', { value: true });
    expect(editableTarget(el) !== null).toBe(want);
  });

  it('paste inserts at the selection and fires an input event', () => {
    document.body.innerHTML = '<input id="x" value="hello world">';
    const el = document.getElementById('x') as HTMLInputElement;
    const onInput = vi.fn();
    el.addEventListener('input', onInput);
    el.setSelectionRange(6, 11);
    insertAtSelection(el, 'there');
    expect(el.value).toBe('hello there');
    expect(el.selectionStart).toBe(11);
    expect(onInput).toHaveBeenCalledTimes(1);
  });
});

describe('shell plug-ins', () => {
  it('window buttons use the plug-in names and a missing plug-in only logs', async () => {
    const bridge = new FakeBridge().install();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    windowControls.minimize();
    windowControls.toggleMaximize();
    windowControls.close();
    await flush();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);
    expect(err).toHaveBeenCalledTimes(3);
    err.mockRestore();
  });

  it('the folder picker falls back to the in-page prompt when the shell has no dialog', async () => {
    const bridge = new FakeBridge().install();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const prompt = vi.fn(async () => '/typed');
    expect(await pickPath({ directory: true, defaultPath: '/start' }, prompt, 'Folder')).toBe('/typed');
    expect(prompt).toHaveBeenCalledWith('Folder', '/start');
    bridge.answer('plugin:dialog|open', ['/chosen']);
    expect(await pickPath({ directory: true }, prompt, 'Folder')).toBe('/chosen');
    expect(bridge.called('plugin:dialog|open')[1]!.args).toEqual({ options: { directory: true } });
    expect(prompt).toHaveBeenCalledTimes(1);
    info.mockRestore();
  });
});

describe('dropped file lists', () => {
  it.each([
    { name: 'plain path', uri: 'file:///home/me/notes.txt', want: '/home/me/notes.txt' },
    { name: 'escaped blanks and non-ASCII', uri: 'file:///home/me/my%20notes/%E7%AC%94%E8%AE%B0.md', want: '/home/me/my notes/笔记.md' },
    { name: 'localhost host', uri: 'file://localhost/tmp/a', want: '/tmp/a' },
    { name: 'another host is not local', uri: 'file://server/share/a', want: null },
    { name: 'web address', uri: 'https://example.com/a.txt', want: null },
    { name: 'broken escape', uri: 'file:///tmp/%E0%A4%A', want: null },
  ])('$name', ({ uri, want }) => expect(fileUriToPath(uri)).toBe(want));

  it('a uri-list keeps the local files in order and skips comments and blank lines', () => {
    expect(pathsFromUriList('# dragged\r\nfile:///a/one.txt\r\n\r\nhttps://x.test/\r\nfile:///b/two.txt')).toEqual(['/a/one.txt', '/b/two.txt']);
  });
});

describe('asset URLs', () => {
  afterEach(() => setLaunchSecretForTest(undefined));
  it.each([
    { path: '/home/me/pic.png', token: 'abc', want: '/asset?path=%2Fhome%2Fme%2Fpic.png&token=abc' },
    { path: '/tmp/a b/图#1?.png', token: 't&x=1', want: '/asset?path=%2Ftmp%2Fa%20b%2F%E5%9B%BE%231%3F.png&token=t%26x%3D1' },
    { path: '/p.png', token: null, want: '/asset?path=%2Fp.png' },
  ])('$path', ({ path, token, want }) => {
    setLaunchSecretForTest(token);
    expect(convertFileSrc(path)).toBe(want);
  });
});
